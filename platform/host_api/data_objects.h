// The data objects: the small faces through which a download's data and its
// ranges cross the host boundary. Both sides implement them:
// - IDataInput: read a download's data and learn which ranges can be read.
//   The kernel hands one to the host for each of its downloads (verified data
//   only, or all written data); the host hands one to the kernel for a host
//   download that an eMule sub task serves.
// - IDataOutput: write received data into a download.
// - IDataInputEvents: the sink of an IDataInput (completions of reads that
//   finish later, changes of the readable ranges).
// - IRangesSetter: receives one range array for the caller.
//
// Rules shared by every operation here:
// - Every call runs on the kernel thread, in both directions. None of these
//   objects takes a lock.
// - Ranges cross as range arrays (range_record.h): (count, first record),
//   sorted, disjoint and merged, count 0 with a null pointer when empty,
//   valid only during the call.
// - Strings going in are (32-bit length, characters) pairs; strings coming
//   out go to the caller's IStringSetter (slot 3), at most once, before the
//   call returns.
// - Results are 0 unless stated. The kernel's CDataInput answers 1 to every
//   slot once the kernel data behind it is gone.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/range_record.h"

struct IStringSetter;

inline constexpr IID IID_IRangesSetter = "{36DC7768-7952-42DA-A1BC-EC449880B532}"_guid;
inline constexpr IID IID_IDataInputEvents = "{B8DC147C-2CB4-4FF2-ABE4-3A3D19012224}"_guid;
inline constexpr IID IID_IDataInput = "{1F0F5060-4E3F-4864-879E-FFD87986EAA7}"_guid;
inline constexpr IID IID_IDataOutput = "{CA511127-C81F-40D9-AD3C-5E543766669E}"_guid;

// The value that IDataInput::GetInputType writes.
inline constexpr std::uint32_t data_input_type = 4;

// Results of IDataInput::Read (its `result` out value).
inline constexpr std::int32_t data_input_read_pending = 0;
inline constexpr std::int32_t data_input_read_failed = -1;

// A caller's receiver of one range array; usually made on the caller's stack
// for one call.
struct IRangesSetter : IUnknown {
    // slot 3: the receiver's ranges become exactly these (count 0 empties
    // them, whatever `first` is). The records are copied before the call
    // returns. Returns 0.
    virtual HRESULT SetRanges(std::uint32_t count, const range_record* first) = 0;
};

// The sink of an IDataInput, advised with IDataInput::Advise.
struct IDataInputEvents : IUnknown {
    // slot 3: a read that IDataInput::Read left pending is over. `failed` is
    // 0 when the range [start, start + length) is now in the read's buffer,
    // and not 0 (the kernel sends -1) when the read failed.
    virtual HRESULT OnReadComplete(std::int32_t failed, std::uint64_t start, std::uint64_t length) = 0;
    // slot 4: the readable ranges changed: `all` is the whole readable set
    // now, `added` the ranges that have just become readable (empty when
    // ranges were lost, for example a part found corrupt).
    virtual HRESULT OnRangesChanged(std::uint32_t all_count, const range_record* all, std::uint32_t added_count,
                                    const range_record* added) = 0;
};

// Read access to one download's data.
struct IDataInput : IUnknown {
    // slot 3: adds an events sink. The input holds no reference on it; the
    // owner un-advises it before it releases it.
    virtual HRESULT Advise(IDataInputEvents* sink) = 0;
    // slot 4: removes an events sink; after the call the input calls it no
    // more.
    virtual HRESULT Unadvise(IDataInputEvents* sink) = 0;
    // slot 5: writes data_input_type (4).
    virtual HRESULT GetInputType(std::uint32_t* type) = 0;
    // slot 6: hands the readable ranges to `setter` as one range array.
    virtual HRESULT GetAvailableRanges(IRangesSetter* setter) = 0;
    // slot 7: the file size in bytes.
    virtual HRESULT GetFileSize(std::uint64_t* size) = 0;
    // slot 8: reads [start, start + length) into `buffer`.
    // `read_value` is passed through to the reading side unchanged (the
    // upload pipe passes its upload speed, or all ones for a peer on the local
    // network). `result`:
    // - r > 0: r bytes (at most `length`) were copied at once; the call is
    //   over and nothing is reported later. The caller reads the rest with
    //   further calls.
    // - data_input_read_failed (-1): the range cannot be read now (not
    //   readable, or the file is not open); nothing is reported later.
    // - data_input_read_pending (0): the read goes on in the background.
    //   Completion, exactly once, never inside this call, on the kernel
    //   thread: OnReadComplete of every advised sink with the range and the
    //   failure flag first. Until then the input writes into `buffer`, so the
    //   caller keeps it alive and untouched until the completion arrives.
    //   Cancellation: none per read; un-advising a sink only stops the event
    //   from reaching that sink, it does not stop the read.
    virtual HRESULT Read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t read_value,
                         std::int32_t* result) = 0;
    // slot 9: a hint that [start, start + length) will be read soon (the
    // input may read it ahead). Ranges past the end of the file are ignored.
    virtual HRESULT Hint(std::uint64_t start, std::uint64_t length) = 0;
    // slot 10: the file name, to the setter ("" when there is none).
    virtual HRESULT GetFileName(IStringSetter* setter) = 0;
};

// Write access to one download's data.
//
// Slots 3 and 4 carry one value each whose meaning belongs to the host; the
// kernel's data output takes them and passes them on unchanged.
struct IDataOutput : IUnknown {
    // slot 3
    virtual HRESULT PassValueA(std::uint32_t value) = 0;
    // slot 4
    virtual HRESULT PassValueB(std::uint32_t value) = 0;
    // slot 5: writes `length` bytes of `data` at `start`. `resource_id` names
    // the source that delivered them ("emule://" + dotted IPv4 + ":" + port
    // for an eMule peer; empty for length 0). The write is taken over before
    // the call returns: `data` may be reused at once. Bytes the output holds
    // already, or cannot take, are dropped without a report.
    virtual HRESULT Write(std::uint64_t start, std::uint64_t length, const std::uint8_t* data,
                          std::uint32_t resource_id_length, const char* resource_id) = 0;
    // slot 6: S_OK when the output takes no more writes (the file holds all
    // it needs, or its file system refuses more); S_FALSE while it still
    // takes them.
    virtual HRESULT IsWriteStopped() = 0;
    // slot 7: the file name, to the setter. `setter` may be null: nothing is
    // done and the result is 0.
    virtual HRESULT GetFileName(IStringSetter* setter) = 0;
};
