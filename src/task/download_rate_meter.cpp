/*
 * Keeps a queue of time and byte-count points and works out the rate from its two ends. sample
 * appends a point or starts the queue again, and rate only reads it.
 */
#include "task/download_rate_meter.h"

#include <algorithm>

download_rate_meter::download_rate_meter(std::size_t window_intervals)
    : _window(std::max<std::size_t>(window_intervals, 1)) {}

void download_rate_meter::restart(std::uint64_t now_ms, std::uint64_t bytes) {
    _points.assign(1, point{now_ms, bytes});
    _partial_first = false;
}

void download_rate_meter::sample(std::uint64_t now_ms, std::uint64_t bytes) {
    if (_points.empty() || bytes < _points.back().bytes || now_ms < _points.back().ms) {
        restart(now_ms, bytes);
        return;
    }
    // Counts never fall inside the queue, so equal ends mean that no data arrived in between.
    const bool quiet = _points.front().bytes == _points.back().bytes;
    if (quiet) {
        const point last = _points.back();
        if (bytes == last.bytes) {
            restart(now_ms, bytes);
            return;
        }
        // Data started somewhere in (last, now].
        _points.assign({last, point{now_ms, bytes}});
        _partial_first = true;
        return;
    }
    _points.push_back(point{now_ms, bytes});
    if (_points.size() > _window + 1) {
        _points.pop_front();
        _partial_first = false;
    }
}

std::uint64_t download_rate_meter::rate() const {
    // With points (1000 ms, 0), (2000, 300) and (3000, 1300) and a partial first interval, the
    // rate is 1000 * 1000 / 1000 = 1000, not 650.
    const std::size_t first = _partial_first && _points.size() >= 3 ? 1 : 0;
    if (_points.size() < first + 2) return 0;
    const point& from = _points[first];
    const point& to = _points.back();
    if (to.ms <= from.ms) return 0;
    return (to.bytes - from.bytes) * 1000 / (to.ms - from.ms);
}
