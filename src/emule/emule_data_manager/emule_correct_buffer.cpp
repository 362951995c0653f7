/*
 * Holds the bytes of one file range in a map from piece index to memory, where the index is the
 * file offset divided by the piece size. The constructor settles once whether pieces come from a
 * lender or from malloc, and take_piece and give_back both follow that choice, so a piece returns
 * to where it came from. add_data fills pieces and records the range; get_pieces walks the map in
 * file order, and get_sha1 is built on it.
 */
#include "emule/emule_data_manager/emule_correct_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/hash/hash.h"
#include "plugin/asyn_io_service.h"

emule_correct_buffer::emule_correct_buffer(std::uint64_t start, std::uint64_t length, IAsynIoService* lender)
    : _start(start), _length(length) {
    if (lender == nullptr) lender = asyn_io_service::service();
    std::uint32_t size = 0;
    // A lender that gives no size, or 0, is not used: every offset is
    // divided by the piece size.
    if (lender != nullptr && SUCCEEDED(lender->GetPieceSize(&size)) && size != 0) {
        _piece_size = size;
        _lender_ptr = lender;
        _lender_ptr->AddRef();
    }
}

emule_correct_buffer::~emule_correct_buffer() {
    // The pieces go back before the lender is released, because give_back still calls it.
    for (auto& [index, piece] : _pieces) give_back(piece);
    _pieces.clear();
    if (_lender_ptr != nullptr) _lender_ptr->Release();
}

std::uint8_t* emule_correct_buffer::take_piece() {
    if (_lender_ptr == nullptr) return static_cast<std::uint8_t*>(std::malloc(_piece_size));
    void* piece = nullptr;
    if (FAILED(_lender_ptr->LendPiece(&piece))) return nullptr;
    return static_cast<std::uint8_t*>(piece);
}

void emule_correct_buffer::give_back(std::uint8_t* piece) {
    if (_lender_ptr == nullptr) {
        std::free(piece);
    } else {
        _lender_ptr->TakeBackPiece(piece);
    }
}

bool emule_correct_buffer::add_data(const range& r, const std::uint8_t* bytes) {
    if (r.empty() || bytes == nullptr || !covered().is_contain(r) || r.is_open_ended()) return false;
    const std::uint64_t first = r.start / _piece_size;
    // end() is exclusive, hence the minus 1. With 65536-byte pieces, start 65000 and length 1000
    // end at 66000, so first is 0 and last is 65999 / 65536 = 1.
    const std::uint64_t last = (r.end() - 1) / _piece_size;
    // Every piece first, so that a piece that cannot be had leaves the
    // buffer as it was (pieces borrowed on the way stay, unused).
    for (std::uint64_t i = first; i <= last; ++i) {
        if (_pieces.count(i) != 0) continue;
        std::uint8_t* piece = take_piece();
        if (piece == nullptr) return false;
        _pieces.emplace(i, piece);
    }
    for (std::uint64_t i = first; i <= last; ++i) {
        const std::uint64_t piece_start = i * _piece_size;
        const std::uint64_t from = std::max(r.start, piece_start);
        const std::uint64_t to = std::min(r.end(), piece_start + _piece_size);
        // In that example piece 0 receives 536 bytes at offset 65000, and piece 1 receives the
        // other 464 at offset 0, taken from bytes + 536.
        std::memcpy(_pieces[i] + (from - piece_start), bytes + (from - r.start), to - from);
    }
    _buffered.add_range(r);
    return true;
}

bool emule_correct_buffer::is_complete() const {
    // add_data accepts only ranges inside the covered one, so a single range of the full length
    // must be the covered range itself. A buffer of length 0 is not complete, as it has no range.
    return _buffered.ranges().size() == 1 && _buffered.total_length() == _length;
}

void emule_correct_buffer::get_pieces(const range& r, piece_list& out) const {
    out.clear();
    if (r.empty() || r.is_open_ended()) return;
    const std::uint64_t first = r.start / _piece_size;
    const std::uint64_t last = (r.end() - 1) / _piece_size;
    // Indexes without a piece are skipped silently, so the result can have gaps.
    for (auto it = _pieces.lower_bound(first); it != _pieces.end() && it->first <= last; ++it) {
        const std::uint64_t piece_start = it->first * _piece_size;
        const std::uint64_t from = std::max(r.start, piece_start);
        const std::uint64_t to = std::min(r.end(), piece_start + _piece_size);
        out.emplace_back(range(from, to - from), it->second + (from - piece_start));
    }
}

void emule_correct_buffer::get_sha1(std::uint8_t out[20]) const {
    sha1_context context;
    sha1_starts(&context);
    piece_list pieces;
    get_pieces(covered(), pieces);
    // The portions are clipped to the covered range, so bytes of the first and last piece that lie
    // outside it do not enter the hash.
    for (const auto& [portion, bytes] : pieces) sha1_update(&context, bytes, portion.length);
    sha1_finish(&context, out);
}
