// The conversions between the kernel's ranges and the host's range arrays
// (platform/host_api/range_record.h), and CRangesSetter, the IRangesSetter
// that fills a range_queue (not owned; usually made on the stack for one
// call, count 1 held by its maker). Kernel thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/range_record.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

// A range array made from a queue or a vector: (count, first record), count
// 0 and a null pointer when empty. It holds its own copy of the records, so
// the array stays valid while this object lives.
class range_array {
public:
    explicit range_array(const range_queue& queue);
    explicit range_array(const std::vector<range>& ranges);

    std::uint32_t count() const { return static_cast<std::uint32_t>(_records.size()); }
    const range_record* first() const { return _records.empty() ? nullptr : _records.data(); }

private:
    std::vector<range_record> _records;
};

// A queue from a host range array. Count 0 clears the queue whatever the
// pointer; a null pointer with a count does too. Records with a length of 0
// are skipped, lengths past 2^64 are cut, and the records are sorted and
// merged, so that a malformed array cannot break the queue.
void array_to_ranges(std::uint32_t count, const range_record* first, range_queue& out);

class CRangesSetter : public CUnknownSingleThread, public IRangesSetter {
public:
    explicit CRangesSetter(range_queue* target);
    ~CRangesSetter() override = default;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT SetRanges(std::uint32_t count, const range_record* first) override;

private:
    range_queue* _target;
};
