// write_run: the bytes of one queued file write, held in pieces.
//
// A run grows by appending at its end and by taking in the pieces of the run
// that follows it, and never moves a byte it already holds: the writes of
// several sources, each growing a run of its own, cost one copy each (into
// the run) and no reallocation. Full-size pieces come from, and go back to,
// a write_piece_pool, so that a steady stream of writes reuses warm memory
// instead of faulting in fresh pages. The workers write a run with pwritev.
//
// A run may also hold bytes it did not copy (append_kept): a span of the
// caller's memory with a reference on its keeper, released when the run lets
// go of the span.
//
// The memory a run holds stays within twice its bytes plus one piece:
// `trim` gives a piece filled less than half its exact size, and only the
// last piece of a run that still grows may be short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com.h"

namespace kp_host_io {

class write_piece_pool {
public:
    static constexpr std::size_t piece_bytes = std::size_t{64} << 10;

    // Keeps at most max_spare pieces that no run holds.
    explicit write_piece_pool(std::size_t max_spare);

    write_piece_pool(const write_piece_pool&) = delete;
    write_piece_pool& operator=(const write_piece_pool&) = delete;

    // A piece of piece_bytes; throws std::bad_alloc when there is none.
    std::unique_ptr<std::uint8_t[]> take();
    void give_back(std::unique_ptr<std::uint8_t[]> piece);
    std::size_t spare_count() const;

private:
    const std::size_t _max_spare;
    mutable std::mutex _mutex;
    std::vector<std::unique_ptr<std::uint8_t[]>> _spare;
};

class write_run {
public:
    write_run() = default;
    ~write_run() = default;
    write_run(write_run&&) noexcept = default;
    write_run& operator=(write_run&&) noexcept = default;
    write_run(const write_run&) = delete;
    write_run& operator=(const write_run&) = delete;

    std::uint64_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    std::size_t piece_count() const { return _pieces.size(); }
    // The bytes of memory the run's pieces take.
    std::uint64_t capacity() const;

    // Appends the length bytes at data (throws std::bad_alloc, with the run
    // unchanged, when the pool has no piece).
    void append(write_piece_pool& pool, const std::uint8_t* data, std::size_t length);
    // Takes in other's pieces after its own, without copying; other ends
    // empty.
    void append(write_run&& other);
    // Appends the length bytes at data without copying them: the run holds
    // a reference on keeper until it lets go of them, and the bytes must
    // stay as they are until then (throws std::bad_alloc, with the run
    // unchanged and keeper not referenced). Bytes that continue the last
    // kept span in memory under the same keeper extend that span.
    void append_kept(const std::uint8_t* data, std::size_t length, IUnknown* keeper);
    // A run of the count bytes from offset on (throws std::bad_alloc).
    write_run copy(write_piece_pool& pool, std::uint64_t offset, std::uint64_t count) const;
    // Copies the count bytes from offset on into out.
    void read(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const;
    // Gives every piece filled less than half a piece an exact size of its
    // own (a copy of a few KiB each), so that a run that stops growing holds
    // no more than twice its bytes.
    void trim(write_piece_pool& pool);
    // Writes every byte at offset of fd: 0 or an errno.
    int write_to(int fd, std::uint64_t offset) const;
    // Gives the pieces back to the pool and lets go of kept spans; the run
    // ends empty.
    void release(write_piece_pool& pool);

private:
    // A reference on a kept span's keeper.
    class keeper_ref {
    public:
        keeper_ref() = default;
        explicit keeper_ref(IUnknown* keeper) : _keeper(keeper) {
            if (_keeper != nullptr) _keeper->AddRef();
        }
        keeper_ref(keeper_ref&& other) noexcept : _keeper(other._keeper) { other._keeper = nullptr; }
        keeper_ref& operator=(keeper_ref&& other) noexcept {
            if (this != &other) {
                reset();
                _keeper = other._keeper;
                other._keeper = nullptr;
            }
            return *this;
        }
        keeper_ref(const keeper_ref&) = delete;
        keeper_ref& operator=(const keeper_ref&) = delete;
        ~keeper_ref() { reset(); }
        IUnknown* get() const { return _keeper; }
        void reset() {
            if (_keeper != nullptr) _keeper->Release();
            _keeper = nullptr;
        }

    private:
        IUnknown* _keeper = nullptr;
    };

    struct piece {
        std::unique_ptr<std::uint8_t[]> bytes;  // null for a kept span
        const std::uint8_t* kept = nullptr;
        keeper_ref keeper;
        std::size_t capacity = 0;  // write_piece_pool::piece_bytes for a pool piece, 0 for a kept span
        std::size_t used = 0;

        const std::uint8_t* data() const { return kept != nullptr ? kept : bytes.get(); }
    };

    // Room in _pieces for more entries (throws std::bad_alloc).
    void make_room(std::size_t more);
    // Calls span(bytes, length) for each piece's part of the count bytes
    // from offset on, in order.
    template <typename Span>
    void for_each_span(std::uint64_t offset, std::uint64_t count, Span&& span) const;

    std::vector<piece> _pieces;
    std::uint64_t _size = 0;
};

}  // namespace kp_host_io
