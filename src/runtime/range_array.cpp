#include "runtime/range_array.h"

#include "kp_common/com_utility/query_interface.h"

range_array::range_array(const range_queue& queue) : range_array(queue.ranges()) {}

range_array::range_array(const std::vector<range>& ranges) {
    _records.reserve(ranges.size());
    for (const range& r : ranges) _records.push_back(range_record{r.start, r.length});
}

void array_to_ranges(std::uint32_t count, const range_record* first, range_queue& out) {
    if (count == 0 || first == nullptr) {
        out.clear();
        return;
    }
    std::vector<range> ranges;
    ranges.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) ranges.emplace_back(first[i].start, first[i].length);
    out = range_queue(ranges);
}

CRangesSetter::CRangesSetter(range_queue* target) : CUnknownSingleThread("CRangesSetter"), _target(target) {}

HRESULT CRangesSetter::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IRangesSetter*>(this), iid, out,
                           {{IID_IRangesSetter, static_cast<IRangesSetter*>(this)}});
}

HRESULT CRangesSetter::SetRanges(std::uint32_t count, const range_record* first) {
    if (_target != nullptr) array_to_ranges(count, first, *_target);
    return S_OK;
}
