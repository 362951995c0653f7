/*
 * Byte counts go into a ring of counters, indexed by the absolute slot number modulo the ring
 * size. Both add_bytes and get_speed call advance first, which zeroes the counters of the slots
 * the window enters, so old counts drop out of the sum. No lock is taken here, so calls on one
 * object must not overlap.
 */
#include "runtime/speed_calculator.h"

#include <algorithm>

#include "platform/win32/clock.h"

speed_calculator::speed_calculator(std::uint32_t slot_count, std::uint32_t slot_ms)
    : _slot_count(std::max<std::uint32_t>(slot_count, 1)),
      _slot_ms(std::max<std::uint32_t>(slot_ms, 1)),
      _counters_ptr(new std::uint32_t[_slot_count]) {
    reset();
}

void speed_calculator::reset() {
    std::fill_n(_counters_ptr.get(), _slot_count, 0u);
    _first = kp_clock::now_ms() / _slot_ms;
    _next = _first + 1;
}

void speed_calculator::advance(std::uint64_t now_ms) {
    const std::uint64_t bound = now_ms / _slot_ms + 1;
    if (bound <= _next) return;
    // Slots that the window enters start from zero; past slot_count of them
    // every counter has been cleared once.
    const std::uint64_t cleared = std::min<std::uint64_t>(bound - _next, _slot_count);
    for (std::uint64_t slot = _next; slot < _next + cleared; ++slot) _counters_ptr[slot % _slot_count] = 0;
    _next = bound;
    if (_first + _slot_count < bound) _first = bound - _slot_count;
}

void speed_calculator::add_bytes(std::uint32_t n) {
    const std::uint64_t now = kp_clock::now_ms();
    advance(now);
    _counters_ptr[(now / _slot_ms) % _slot_count] += n;
}

std::uint64_t speed_calculator::get_speed() {
    advance(kp_clock::now_ms());
    std::uint64_t sum = 0;
    for (std::uint64_t slot = _first; slot < _next; ++slot) sum += _counters_ptr[slot % _slot_count];
    // The divisor is the window's present length, at least one slot. With three 1000 ms slots,
    // 6000 bytes give 6000 * 1000 / 3000 = 2000.
    return sum * 1000 / (std::uint64_t{_slot_ms} * (_next - _first));
}
