// emule_data_input_uncheck: a second host data input over a download's data
// input that offers every written range, verified or not, where the normal
// one offers only verified ranges. The task objects hand it to a host that
// asks for unverified data.
//
// It holds a reference on the kernel input's own host object (its
// CDataInput), so the kernel input lives at least as long as this object.
// Kernel thread only.
#pragma once

#include <cstdint>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/data_objects.h"

class emule_data_input_imp;

class emule_data_input_uncheck : public CUnknownSingleThread, public IDataInput {
public:
    // `input` may be null: every read then fails.
    explicit emule_data_input_uncheck(emule_data_input_imp* input);
    ~emule_data_input_uncheck() override;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT Advise(IDataInputEvents* sink) override;
    HRESULT Unadvise(IDataInputEvents* sink) override;
    HRESULT GetInputType(std::uint32_t* type) override;
    HRESULT GetAvailableRanges(IRangesSetter* setter) override;
    HRESULT GetFileSize(std::uint64_t* size) override;
    HRESULT Read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t read_value,
                 std::int32_t* result) override;
    HRESULT Hint(std::uint64_t start, std::uint64_t length) override;
    HRESULT GetFileName(IStringSetter* setter) override;

private:
    emule_data_input_imp* _input;
    IDataInput* _host_input_ptr = nullptr;
};
