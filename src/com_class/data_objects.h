// The kernel's data objects, through which a download's data crosses the
// host boundary: the COM objects over the data manager's data input and
// output (emule/emule_data_manager/data_input.h, data_output.h). The
// range-array conversions live in runtime/range_array.h.
//
// - CDataInput: IDataInput over a kernel data_input, which it owns.
// - CDataOutput: IDataOutput over a kernel data_output (not owned).
// - CDataInputEvents: IDataInputEvents that forwards to a kernel
//   data_input_listener (not owned).
//
// Each starts with count 1, held by its kernel maker. Every call runs on the
// kernel thread; none takes a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "emule/emule_data_manager/data_input.h"
#include "emule/emule_data_manager/data_output.h"
#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/range_record.h"
#include "runtime/range_array.h"
#include "runtime/range_queue.h"

class CDataInput : public CUnknownSingleThread, public IDataInput {
public:
    // Owns input (deleted with this object); null for an object that serves
    // nothing.
    explicit CDataInput(data_input* input);
    ~CDataInput() override;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // Every slot answers 1 when there is no data input.
    HRESULT Advise(IDataInputEvents* sink) override;
    HRESULT Unadvise(IDataInputEvents* sink) override;
    HRESULT GetInputType(std::uint32_t* type) override;
    HRESULT GetAvailableRanges(IRangesSetter* setter) override;
    HRESULT GetFileSize(std::uint64_t* size) override;
    HRESULT Read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t read_value,
                 std::int32_t* result) override;
    HRESULT Hint(std::uint64_t start, std::uint64_t length) override;
    HRESULT GetFileName(IStringSetter* setter) override;

    data_input* input() const { return _input_ptr; }
    // Forgets the data input without deleting it.
    void forget_input() { _input_ptr = nullptr; }

private:
    data_input* _input_ptr;
};

class CDataOutput : public CUnknownSingleThread, public IDataOutput {
public:
    explicit CDataOutput(data_output* output);
    ~CDataOutput() override = default;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT PassValueA(std::uint32_t value) override;
    HRESULT PassValueB(std::uint32_t value) override;
    HRESULT Write(std::uint64_t start, std::uint64_t length, const std::uint8_t* data, std::uint32_t resource_id_length,
                  const char* resource_id) override;
    HRESULT IsWriteStopped() override;
    HRESULT GetFileName(IStringSetter* setter) override;

    // Forgets the data output (its owner goes first).
    void forget_output() { _output_ptr = nullptr; }

private:
    data_output* _output_ptr;
};

class CDataInputEvents : public CUnknownSingleThread, public IDataInputEvents {
public:
    explicit CDataInputEvents(data_input_listener* owner);
    ~CDataInputEvents() override = default;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT OnReadComplete(std::int32_t failed, std::uint64_t start, std::uint64_t length) override;
    HRESULT OnRangesChanged(std::uint32_t all_count, const range_record* all, std::uint32_t added_count,
                            const range_record* added) override;

    // Later events reach no one.
    void forget_owner() { _owner_ptr = nullptr; }

private:
    data_input_listener* _owner_ptr;
};
