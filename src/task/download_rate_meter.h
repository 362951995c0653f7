// The download rate a task shows: bytes per second over the last seconds of
// the written-byte count, which the task samples once a second.
//
// The count moves in steps at the samples, so the interval in which the
// first data of a download (or of a transfer after a pause) arrived holds
// data for only part of its length. That interval counts only until a
// whole interval follows it; a window with no data at all restarts at its
// last sample. The rate is then the paced rate from the second sample after
// data starts, instead of creeping up to it over the whole window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class download_rate_meter {
public:
    // The rate spans at most `window_intervals` sample intervals (1 or
    // more).
    explicit download_rate_meter(std::size_t window_intervals);

    // Starts again from `bytes` at `now_ms` (a start, or a count that went
    // back).
    void restart(std::uint64_t now_ms, std::uint64_t bytes);
    // The written-byte count at `now_ms` (times never go back).
    void sample(std::uint64_t now_ms, std::uint64_t bytes);
    // Bytes per second; 0 before data has arrived.
    std::uint64_t rate() const;

private:
    struct point {
        std::uint64_t ms;
        std::uint64_t bytes;
    };
    const std::size_t _window;
    std::deque<point> _points;
    // The first interval of the window is the one in which data started.
    bool _partial_first = false;
};
