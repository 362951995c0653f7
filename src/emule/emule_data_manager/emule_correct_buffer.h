// emule_correct_buffer: bytes of one range of a download (an AICH block, or
// a whole part) held in memory while a corrupt part is repaired, apart from
// the file: the bytes one resource delivered again, or a part's content read
// back from disk. The repair asks whether the whole range is present, for
// its SHA-1, and for pointers to the bytes of any buffered sub-range, to hash
// or write them in place.
//
// The memory comes in fixed-size pieces lent by the host's asynchronous I/O
// service (IAsynIoService::GetPieceSize, LendPiece, TakeBackPiece). Pieces
// are aligned on the file, not on the covered range: piece i holds the file
// bytes [i * piece size, (i + 1) * piece size). A piece is borrowed when the
// first byte that falls into it is added and given back when the buffer is
// destroyed. Without a lender, or when the lender answers a piece size of 0
// or fails, the buffer uses pieces of its own (owned_piece_size bytes from
// the C allocator); a piece that cannot be had at all makes add_data fail
// and leaves the buffer as it was.
//
// Kernel thread only (the lender itself may be called from any thread).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/host_api/asyn_io_service.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_correct_buffer {
public:
    // The piece size of the buffer's own pieces, when the host lends none.
    static constexpr std::uint32_t owned_piece_size = 65536;

    // Covers [start, start + length). `lender` null: the host's service from
    // its holder (which may be missing too).
    emule_correct_buffer(std::uint64_t start, std::uint64_t length, IAsynIoService* lender = nullptr);
    ~emule_correct_buffer();
    emule_correct_buffer(const emule_correct_buffer&) = delete;
    emule_correct_buffer& operator=(const emule_correct_buffer&) = delete;

    // Stores the bytes of r (later bytes overwrite earlier ones) and adds r to
    // the buffered ranges. False, storing nothing, when r is empty or not
    // inside the covered range, or a piece cannot be had.
    bool add_data(const range& r, const std::uint8_t* bytes);

    const range_queue& get_buffered_ranges() const { return _buffered; }
    std::uint64_t get_buffered_bytes() const { return _buffered.total_length(); }
    // The buffered ranges are the whole covered range.
    bool is_complete() const;
    // SHA-1 over the covered range in file order, from the pieces (callers
    // ask only when is_complete).
    void get_sha1(std::uint8_t out[20]) const;

    // One entry per existing piece that r touches, in file order: the part of
    // r inside that piece and a pointer to its first byte. Pieces never
    // borrowed yield nothing; callers ask only for buffered ranges.
    using piece_list = std::vector<std::pair<range, const std::uint8_t*>>;
    void get_pieces(const range& r, piece_list& out) const;

    range covered() const { return range(_start, _length); }
    std::uint32_t piece_size() const { return _piece_size; }
    // Memory held: the pieces borrowed times their size.
    std::uint64_t held_bytes() const { return static_cast<std::uint64_t>(_pieces.size()) * _piece_size; }

private:
    std::uint8_t* take_piece();
    void give_back(std::uint8_t* piece);

    std::map<std::uint64_t, std::uint8_t*> _pieces;
    range_queue _buffered;
    std::uint64_t _start;
    std::uint64_t _length;
    std::uint32_t _piece_size = owned_piece_size;
    // Null when the buffer uses pieces of its own.
    IAsynIoService* _lender_ptr = nullptr;
};
