// A sliding-window byte-rate meter.
#pragma once

#include <cstdint>
#include <memory>

// The window is divided into slots of slot_ms milliseconds each, and holds the
// last slot_count of them; slot number = time in ms / slot_ms. The time is
// the kernel's millisecond clock in its 64-bit form, so the meter does not
// jump when the 32-bit tick count wraps after 49.7 days.
class speed_calculator {
public:
    // A slot count or slot length of 0 is taken as 1.
    speed_calculator(std::uint32_t slot_count, std::uint32_t slot_ms);
    virtual ~speed_calculator() = default;

    speed_calculator(const speed_calculator&) = delete;
    speed_calculator& operator=(const speed_calculator&) = delete;

    // Counts n bytes in the present slot (slot counters wrap at 32 bits).
    void add_bytes(std::uint32_t n);
    // Bytes per second over the slots of the window.
    std::uint64_t get_speed();
    // Forgets every count; the window restarts with the present slot.
    void reset();

private:
    // Moves the window so that its last slot is the one of time now_ms.
    void advance(std::uint64_t now_ms);

    const std::uint32_t _slot_count;
    const std::uint32_t _slot_ms;
    std::unique_ptr<std::uint32_t[]> _counters_ptr;
    // The window is the slots _first to _next - 1; _next > _first always.
    std::uint64_t _first = 0;
    std::uint64_t _next = 0;
};
