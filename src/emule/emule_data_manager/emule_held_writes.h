// emule_held_writes: copies of a download's latest written bytes, kept so
// that the part check of a part written a moment ago hashes them from
// memory instead of reading the part back from the host.
//
// The bytes are held in slabs, one per window of a part
// (emule_part_check::slab_window: slab_bytes from the part's start, the last
// one shorter); a write may span windows and parts. Each slab knows which of
// its bytes are written; a later write of the same bytes overwrites them.
// take hands a slab over (it never changes afterwards: a later write into
// its window starts a new slab) and forgets its window, or keeps it for one
// more taker (the id calculator, for a block-id block that crosses the edge
// of the part just checked).
//
// At most max_bytes are held (a slab counts slab_bytes), and all_max_bytes
// by every download of the process together: a write that needs a new slab
// past either drops the window of its download written least recently,
// whose part is then read back from the host (a download that holds no
// window past the second holds no more until others let go). Slabs go back
// to a small pool when their last holder lets go; the pool lives as long as
// any of its slabs, and slabs may be let go on other threads (the pool
// locks).
//
// Kernel thread only (apart from letting go of handed-over slabs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_slab_pool;

class emule_held_writes {
public:
    // The default bound on the bytes held: 64 MiB, 72 slabs, about seven
    // parts of 9.28 MB. A part is checked as soon as its last byte is
    // written; eight sources that crowd into a part (the dispatcher's rule)
    // finish it only as its last blocks come in, while they fill the next,
    // and the checks of parts completed together wait for the hash
    // workers. Of a 1 GiB download the getter dropped and read back for its
    // checks 4-20% with 16 MiB (from one source or eight); with 32 MiB
    // nothing from one source but 4-15% from four or eight, with 48 MiB up
    // to 8%, and with 64 MiB at most 2%. The bound still keeps a download
    // with many parts open from holding a slab of every one.
    static constexpr std::uint64_t default_max_bytes = std::uint64_t{64} << 20;
    // The bound over every download of the process: one and a half at the
    // default, so two downloads at full rate share it.
    static constexpr std::uint64_t all_max_bytes = std::uint64_t{96} << 20;

    // Windows of the parts of part_size of a file of file_size bytes.
    emule_held_writes(std::uint64_t file_size, std::uint64_t part_size, std::uint64_t max_bytes = default_max_bytes);
    ~emule_held_writes();

    emule_held_writes(const emule_held_writes&) = delete;
    emule_held_writes& operator=(const emule_held_writes&) = delete;

    // Told of each run of a write that now lies in a slab: the slab, the
    // run's file position, where its bytes are in the slab, and how many.
    class held_listener {
    public:
        virtual void on_held(const std::shared_ptr<std::vector<std::uint8_t>>& slab, std::uint64_t position,
                             const std::uint8_t* bytes, std::uint64_t length) = 0;

    protected:
        ~held_listener() = default;
    };

    // Copies the length bytes at data written at position (those past the
    // end of the file are ignored), and tells listener where they lie. A
    // slab that anyone else still holds (the host writing from it, a hash
    // job) is copied first when the write changes bytes already written in
    // it, so that bytes handed out never change.
    void write(std::uint64_t position, const std::uint8_t* data, std::uint64_t length,
               held_listener* listener = nullptr);
    // When the window of position is held and its bytes from position on are
    // written: its slab, the offset of position in it and how many bytes
    // from position on are written in a row (up to the window's end, at most
    // length); the window is forgotten, unless keep: it is then held as
    // handed over until a later take (or a write into it) forgets it.
    // Otherwise none (length 0).
    emule_held_bytes take(std::uint64_t position, std::uint64_t length, bool keep = false);
    // Every byte of r is held.
    bool holds(const range& r) const;
    // Forgets every window that the ranges touch (but those handed over and
    // kept, with keep_handed).
    void drop(const range_queue& ranges, bool keep_handed = false);
    // Forgets every window.
    void clear();

    // Bytes held (slab_bytes per slab) and windows held; and the bytes held
    // by every store of the process.
    std::uint64_t held_bytes() const;
    static std::uint64_t all_held_bytes();
    std::size_t window_count() const { return _windows.size(); }

private:
    // Spare slabs kept for the next windows (7 MiB): a part check hands
    // back the ten slabs of a part within a few milliseconds, while writes
    // go on taking new ones, so the slabs are used again instead of freed
    // and allocated (and zeroed) anew.
    static constexpr std::size_t spare_slabs = 8;

    struct window {
        range r;
        std::shared_ptr<std::vector<std::uint8_t>> bytes;
        // The written bytes, as file positions.
        range_queue written;
        // When it was last written (a count of writes).
        std::uint64_t last_write = 0;
        // Handed over by a take that kept it.
        bool handed = false;
    };

    range window_of(std::uint64_t position) const;
    // The window that begins at r.start, made (and room made for it) when
    // it is not held or its slab was handed over; null when no room can be
    // made.
    window* window_for(const range& r);
    void drop_oldest();
    std::map<std::uint64_t, window>::iterator forget(std::map<std::uint64_t, window>::iterator it);

    std::uint64_t _file_size;
    std::uint64_t _part_size;
    std::uint64_t _max_bytes;
    std::uint64_t _writes = 0;
    // By the start of the window.
    std::map<std::uint64_t, window> _windows;
    std::shared_ptr<emule_slab_pool> _pool;
    static std::atomic<std::uint64_t> _all_held_bytes;
};
