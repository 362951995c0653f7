/*
 * Stores a queued write as an ordered list of pieces, each either a pool buffer or a borrowed span
 * with a reference on its keeper. Appending fills the tail piece and then new ones, and whole runs
 * merge by moving piece entries. Reading, copying and writing walk the list in order, so list
 * order is file order. The pool locks itself, but a run has no lock, so its callers must keep
 * changes to one run apart.
 */
#include "host/services/write_run.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kp_host_io {

write_piece_pool::write_piece_pool(std::size_t max_spare) : _max_spare(max_spare) {}

std::unique_ptr<std::uint8_t[]> write_piece_pool::take() {
    {
        // The lock covers only the spare list; a fresh allocation happens after it is let go. The
        // piece returned last is reused first, and its old bytes are still in it.
        std::lock_guard guard(_mutex);
        if (!_spare.empty()) {
            std::unique_ptr<std::uint8_t[]> piece = std::move(_spare.back());
            _spare.pop_back();
            return piece;
        }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(piece_bytes);
}

void write_piece_pool::give_back(std::unique_ptr<std::uint8_t[]> piece) {
    if (!piece) return;
    std::lock_guard guard(_mutex);
    // Beyond the limit the piece stays in the parameter and is freed on return.
    if (_spare.size() < _max_spare) _spare.push_back(std::move(piece));
}

std::size_t write_piece_pool::spare_count() const {
    std::lock_guard guard(_mutex);
    return _spare.size();
}

void write_run::make_room(std::size_t more) {
    // Grown by half at least: a run of ten-kilobyte packets takes a hundred
    // pieces a megabyte.
    const std::size_t need = _pieces.size() + more;
    // With capacity 100 and 101 needed this reserves 154; from an empty vector, one entry reserves
    // 4.
    if (need > _pieces.capacity()) _pieces.reserve(std::max(need, _pieces.capacity() + _pieces.capacity() / 2 + 4));
}

std::uint64_t write_run::capacity() const {
    std::uint64_t total = 0;
    for (const piece& p : _pieces) total += p.capacity;
    return total;
}

void write_run::append(write_piece_pool& pool, const std::uint8_t* data, std::size_t length) {
    // The pieces needed are taken first, so that a failure leaves the run
    // as it was.
    // A kept span has no room: bytes after it go into a piece of their own.
    const piece* last = _pieces.empty() ? nullptr : &_pieces.back();
    const std::size_t room = last != nullptr && last->capacity > last->used ? last->capacity - last->used : 0;
    std::vector<piece> added;
    if (length > room) {
        // Rounds up to whole pieces: with room 1000 and length 70000, the 69000 bytes left over
        // need 2 pieces, filled with 65536 and 3464 bytes.
        const std::size_t more = (length - room + write_piece_pool::piece_bytes - 1) / write_piece_pool::piece_bytes;
        added.reserve(more);
        // May reallocate _pieces, after which `last` dangles; the tail is therefore fetched again
        // below, and only `room` is carried over.
        make_room(more);
        try {
            for (std::size_t i = 0; i < more; ++i) {
                piece p;
                p.bytes = pool.take();
                p.capacity = write_piece_pool::piece_bytes;
                added.push_back(std::move(p));
            }
        } catch (const std::bad_alloc&) {
            for (piece& p : added) pool.give_back(std::move(p.bytes));
            throw;
        }
    }
    // Nothing from here on can throw, since the pieces and their entries are already reserved. The
    // size is added first because `length` is counted down below.
    _size += length;
    if (room > 0) {
        const std::size_t n = std::min(room, length);
        piece& tail = _pieces.back();
        std::memcpy(tail.bytes.get() + tail.used, data, n);
        tail.used += n;
        data += n;
        length -= n;
    }
    for (piece& p : added) {
        const std::size_t n = std::min(p.capacity, length);
        std::memcpy(p.bytes.get(), data, n);
        p.used = n;
        data += n;
        length -= n;
        _pieces.push_back(std::move(p));
    }
}

void write_run::append_kept(const std::uint8_t* data, std::size_t length, IUnknown* keeper) {
    if (length == 0) return;
    if (!_pieces.empty()) {
        // The packets of a block follow each other in one slab: one span,
        // one reference, one iovec.
        piece& last = _pieces.back();
        // Both the keeper and the address must match: adjacent bytes under another keeper need a
        // reference of their own.
        if (last.kept != nullptr && last.keeper.get() == keeper && last.kept + last.used == data) {
            last.used += length;
            _size += length;
            return;
        }
    }
    // Reserved before the keeper is referenced, so that a throw leaves its count alone.
    make_room(1);
    piece p;
    p.kept = data;
    p.used = length;
    p.keeper = keeper_ref(keeper);
    _pieces.push_back(std::move(p));
    _size += length;
}

void write_run::append(write_run&& other) {
    // Appending a run to itself would grow the vector being iterated and then clear it.
    if (&other == this) return;
    make_room(other._pieces.size());
    // A partly filled tail of this run may now sit in the middle. Its free room stays unused, as
    // append looks only at the last piece.
    for (piece& p : other._pieces) _pieces.push_back(std::move(p));
    _size += other._size;
    other._pieces.clear();
    other._size = 0;
}

template <typename Span>
void write_run::for_each_span(std::uint64_t offset, std::uint64_t count, Span&& span) const {
    // With pieces of 100, 50 and 200 bytes, offset 120 and count 60 skip the first, then give 30
    // bytes from 20 in the second and 30 from the start of the third. A range past the end just
    // yields fewer bytes.
    for (const piece& p : _pieces) {
        if (count == 0) return;
        if (offset >= p.used) {
            offset -= p.used;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.used - offset, count));
        span(p.data() + offset, n);
        count -= n;
        offset = 0;
    }
}

void write_run::read(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
    for_each_span(offset, count, [&](const std::uint8_t* bytes, std::size_t n) {
        std::memcpy(out, bytes, n);
        out += n;
    });
}

write_run write_run::copy(write_piece_pool& pool, std::uint64_t offset, std::uint64_t count) const {
    write_run made;
    // Kept spans are copied into pool pieces too, so the result does not depend on their keepers.
    for_each_span(offset, count, [&](const std::uint8_t* bytes, std::size_t n) { made.append(pool, bytes, n); });
    return made;
}

void write_run::trim(write_piece_pool& pool) {
    for (piece& p : _pieces) {
        // Passes over kept spans and pieces already trimmed. At 32768 used bytes a piece stays; at
        // 32767 it is replaced.
        if (p.capacity != write_piece_pool::piece_bytes || p.used * 2 >= p.capacity) continue;
        try {
            auto exact = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(p.used, 1));
            std::memcpy(exact.get(), p.bytes.get(), p.used);
            pool.give_back(std::move(p.bytes));
            p.bytes = std::move(exact);
            p.capacity = std::max<std::size_t>(p.used, 1);
        } catch (const std::bad_alloc&) {
            return;  // the piece stays as it is
        }
    }
}

int write_run::write_to(int fd, std::uint64_t offset) const {
    std::size_t index = 0;
    std::size_t skip = 0;  // bytes of _pieces[index] already written
    // Each round gathers up to 64 spans and then advances by what pwritev took, which may end
    // inside a piece.
    while (index < _pieces.size()) {
        iovec vectors[64];
        int count = 0;
        for (std::size_t i = index; i < _pieces.size() && count < 64; ++i) {
            const std::size_t from = i == index ? skip : 0;
            if (_pieces[i].used == from) continue;
            vectors[count].iov_base = const_cast<std::uint8_t*>(_pieces[i].data()) + from;
            vectors[count].iov_len = _pieces[i].used - from;
            ++count;
        }
        // Only empty pieces were left.
        if (count == 0) return 0;
        const ssize_t n = ::pwritev(fd, vectors, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return EIO;
        offset += static_cast<std::uint64_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        // With pieces of 100 and 50 bytes and 120 written, this passes the first and leaves skip
        // at 20 in the second.
        while (left > 0 && index < _pieces.size()) {
            const std::size_t here = _pieces[index].used - skip;
            if (left < here) {
                skip += left;
                left = 0;
            } else {
                left -= here;
                ++index;
                skip = 0;
            }
        }
        while (index < _pieces.size() && _pieces[index].used == skip) {
            ++index;
            skip = 0;
        }
    }
    return 0;
}

void write_run::release(write_piece_pool& pool) {
    for (piece& p : _pieces) {
        // Trimmed pieces are smaller than the pool's size and must not enter it; clear() frees
        // them and releases the keepers.
        if (p.capacity == write_piece_pool::piece_bytes) pool.give_back(std::move(p.bytes));
    }
    _pieces.clear();
    _size = 0;
}

}  // namespace kp_host_io
