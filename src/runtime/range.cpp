#include "runtime/range.h"

#include <algorithm>

range intersect_ranges(const range& a, const range& b) {
    range out;
    intersect_ranges(a, b, out);
    return out;
}

bool intersect_ranges(const range& a, const range& b, range& out) {
    const std::uint64_t start = std::max(a.start, b.start);
    // The overlap ends with whichever of the two ends first; on a tie the
    // one that is not open-ended wins, so the overlap stays finite.
    const range& tail = a.end() < b.end() || (a.end() == b.end() && !a.is_open_ended()) ? a : b;
    if (start >= tail.end()) {
        out = range();
        return false;
    }
    out = range_to_end_of(start, tail);
    return true;
}
