/*
 * Keeps recently written bytes in slabs, one per window of a part, in a map ordered by window
 * start. A write is cut at window edges; each piece gets its window from window_for, which drops
 * the least recently written windows when a bound is reached. take and holds find a window by the
 * same arithmetic, so a position leads to one map key. A count shared by every store of the
 * process rises when a window is made and falls in forget, through which each removal must pass.
 */
#include "emule/emule_data_manager/emule_held_writes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "emule/emule_data_manager/emule_part_check.h"
#include "emule/emule_data_manager/emule_slab_pool.h"

// A part size of 0 is raised to 1, since window_of divides by it.
emule_held_writes::emule_held_writes(std::uint64_t file_size, std::uint64_t part_size, std::uint64_t max_bytes)
    : _file_size(file_size),
      _part_size(std::max<std::uint64_t>(part_size, 1)),
      _max_bytes(max_bytes),
      _pool(std::make_shared<emule_slab_pool>(emule_part_check::slab_bytes, spare_slabs)) {}

emule_held_writes::~emule_held_writes() { clear(); }

std::atomic<std::uint64_t> emule_held_writes::_all_held_bytes{0};

std::uint64_t emule_held_writes::all_held_bytes() { return _all_held_bytes.load(std::memory_order_relaxed); }

// Returns the iterator after the erased window, so that loops can go on while erasing.
std::map<std::uint64_t, emule_held_writes::window>::iterator emule_held_writes::forget(
    std::map<std::uint64_t, window>::iterator it) {
    _all_held_bytes.fetch_sub(emule_part_check::slab_bytes, std::memory_order_relaxed);
    return _windows.erase(it);
}

// A window shorter than a slab still counts as a whole slab, which matches what window_for and
// forget add and subtract.
std::uint64_t emule_held_writes::held_bytes() const { return _windows.size() * emule_part_check::slab_bytes; }

range emule_held_writes::window_of(std::uint64_t position) const {
    // With parts of 10 bytes in a file of 28, position 25 gives start 20 and a part of 8 bytes,
    // not 10. The position must lie inside the file, or the subtraction below would wrap.
    const std::uint64_t start = position / _part_size * _part_size;
    const range part(start, std::min(_part_size, _file_size - start));
    return emule_part_check::slab_window(part, position);
}

void emule_held_writes::drop_oldest() {
    auto oldest = _windows.begin();
    for (auto it = _windows.begin(); it != _windows.end(); ++it) {
        // Windows touched by the same write share a count; the strict comparison then drops the
        // one earliest in the file.
        if (it->second.last_write < oldest->second.last_write) oldest = it;
    }
    if (oldest != _windows.end()) forget(oldest);
}

emule_held_writes::window* emule_held_writes::window_for(const range& r) {
    const auto found = _windows.find(r.start);
    if (found != _windows.end()) {
        // A slab handed over never changes: a write into it starts a new one.
        if (!found->second.handed) return &found->second;
        // Its record of written bytes goes too, so holds answers false for them until they are
        // written again.
        forget(found);
    }
    const std::uint64_t slab = emule_part_check::slab_bytes;
    // Room is made before the new entry exists, so drop_oldest cannot pick the window being made.
    while (held_bytes() + slab > _max_bytes || all_held_bytes() + slab > all_max_bytes) {
        // Past the bound of every download together, a download with no
        // window left holds nothing more until others let go.
        if (_windows.empty()) return nullptr;
        drop_oldest();
    }
    window& made = _windows[r.start];
    made.r = r;
    made.bytes = _pool->take();
    _all_held_bytes.fetch_add(slab, std::memory_order_relaxed);
    return &made;
}

void emule_held_writes::write(std::uint64_t position, const std::uint8_t* data, std::uint64_t length,
                              held_listener* listener) {
    // A bound smaller than one slab turns holding off.
    if (data == nullptr || position >= _file_size || _max_bytes < emule_part_check::slab_bytes) return;
    // Clipping the length first keeps the sum from overflowing: in a file of 100 bytes, 20 bytes
    // at 90 end at 100.
    const std::uint64_t end = position + std::min(length, _file_size - position);
    ++_writes;
    while (position < end) {
        const range r = window_of(position);
        const std::uint64_t n = std::min(r.end(), end) - position;
        if (window* w = window_for(r)) {
            // Only this store makes new holders, so a count of one cannot
            // grow meanwhile.
            if (w->bytes.use_count() > 1 && w->written.is_intersect(range(position, n))) {
                emule_slab_pool::slab fresh = _pool->take();
                // The whole window is copied, not just this run, because bytes from earlier writes
                // must stay readable in the new slab.
                std::memcpy(fresh->data(), w->bytes->data(), static_cast<std::size_t>(w->r.length));
                w->bytes = std::move(fresh);
            }
            std::uint8_t* at = w->bytes->data() + (position - r.start);
            std::memcpy(at, data, n);
            w->written.add_range(range(position, n));
            w->last_write = _writes;
            if (listener != nullptr) listener->on_held(w->bytes, position, at, n);
        }
        // Moves on even when no window could be made: that piece is not held, but the next ones
        // are still tried.
        position += n;
        data += n;
    }
}

emule_held_bytes emule_held_writes::take(std::uint64_t position, std::uint64_t length, bool keep) {
    if (position >= _file_size || length == 0) return {};
    const range r = window_of(position);
    const auto found = _windows.find(r.start);
    if (found == _windows.end()) return {};
    range run;
    // The run must begin at position itself: with 100 to 200 written, a take at 150 succeeds,
    // while one at 90 finds a run starting at 100 and gets nothing.
    if (!found->second.written.get_first_intersection(range(position, r.end() - position), run) ||
        run.start != position) {
        return {};
    }
    emule_held_bytes held;
    held.offset = static_cast<std::size_t>(position - r.start);
    held.length = std::min(run.length, length);
    if (keep) {
        held.bytes = found->second.bytes;
        found->second.handed = true;
    } else {
        held.bytes = std::move(found->second.bytes);
        forget(found);
    }
    return held;
}

bool emule_held_writes::holds(const range& r) const {
    if (r.empty() || r.end() > _file_size) return false;
    std::uint64_t position = r.start;
    const std::uint64_t end = r.end();
    while (position < end) {
        const range w = window_of(position);
        const auto found = _windows.find(w.start);
        const std::uint64_t n = std::min(w.end(), end) - position;
        if (found == _windows.end() || !found->second.written.is_contain(range(position, n))) return false;
        position += n;
    }
    return true;
}

void emule_held_writes::drop(const range_queue& ranges, bool keep_handed) {
    for (auto it = _windows.begin(); it != _windows.end();) {
        if (ranges.is_intersect(it->second.r) && !(keep_handed && it->second.handed)) {
            it = forget(it);
        } else {
            ++it;
        }
    }
}

void emule_held_writes::clear() {
    // Erasing through forget, rather than clearing the map, keeps the process-wide count right
    // when a store is destroyed.
    for (auto it = _windows.begin(); it != _windows.end();) it = forget(it);
}
