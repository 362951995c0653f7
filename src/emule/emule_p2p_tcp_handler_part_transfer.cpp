// emule_p2p_tcp_handler, the part-transfer family: part requests and
// file data, plain and compressed (0xE3 0x46, 0x47; 0xC5 0x40, 0xA1 to
// 0xA3).

#include "emule/emule_p2p_tcp_handler.h"

#include <zlib.h>
#include <algorithm>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_link_error.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"
#include "emule/emule_part_transfer.h"

namespace {

void write_offset(emule_package& packet, std::uint64_t value, bool large) {
    if (large)
        packet.write_u64(value);
    else
        packet.write_u32(static_cast<std::uint32_t>(value));
}

std::uint64_t read_offset(emule_package& packet, bool large) { return large ? packet.read_u64() : packet.read_u32(); }

}  // namespace

// Part transfer: receiving.

void emule_p2p_tcp_handler::on_request_parts(emule_package& packet, bool large) {
    if (!check_file_hash(packet.read_hash())) return;
    std::uint64_t starts[requested_blocks];
    std::uint64_t ends[requested_blocks];
    for (std::uint64_t& start : starts) start = read_offset(packet, large);
    for (std::uint64_t& end : ends) end = read_offset(packet, large);
    if (packet.failed()) return;
    // The upload side judges the ranges, empty and reversed ones included.
    for (std::size_t block = 0; block < requested_blocks; ++block)
        listener().on_range_requested(_peer, starts[block], ends[block]);
}

void emule_p2p_tcp_handler::on_sending_part(emule_package& packet, bool large) {
    const kademlia_uint128 file_hash = packet.read_hash();
    const std::uint64_t start = read_offset(packet, large);
    // The end field is not used: the data is what the packet holds.
    read_offset(packet, large);
    if (packet.failed() || !check_file_hash(file_hash)) return;
    deliver_data(start, packet.current(), packet.remaining());
}

void emule_p2p_tcp_handler::on_compressed_part(emule_package& packet, bool large) {
    const kademlia_uint128 file_hash = packet.read_hash();
    const std::uint64_t start = read_offset(packet, large);
    const std::uint32_t total = packet.read_u32();
    if (packet.failed() || !check_file_hash(file_hash)) return;

    // A block is never empty, and never takes more room than a zlib stream
    // of the largest block this side has asked for.
    if (total == 0 || total > max_deflated_size(_largest_request)) {
        _compress.clear();
        on_error(link_error_compressed_part, link_text_compress_too_large);
        return;
    }
    // A packet of another block (its size or its start differ) ends the
    // block in progress, which is incomplete, and starts its own.
    if (_compress.capacity() != 0 && (_compress.capacity() != total || _compress_start != start))
        fail_compressed_part(link_text_compress_incomplete);
    if (_compress.capacity() == 0) {
        _compress.allocate(total);
        _compress_start = start;
    }
    if (!_compress.append(packet.current(), packet.remaining())) {
        fail_compressed_part(link_text_compress_overflow);
        return;
    }
    if (!_compress.is_full()) return;

    // Inflation stops at the largest block asked for (never more than a
    // part): a block that would inflate further is refused.
    const auto room = static_cast<uLongf>(std::min<std::uint64_t>(_largest_request, part_size));
    std::vector<std::uint8_t> inflated(room);
    uLongf inflated_length = room;
    const int result =
        uncompress(inflated.data(), &inflated_length, _compress.data(), static_cast<uLong>(_compress.size()));
    _compress.clear();
    if (result != Z_OK) {
        fail_compressed_part(link_text_compress_inflate);
        return;
    }
    deliver_data(start, inflated.data(), inflated_length);
}

void emule_p2p_tcp_handler::fail_compressed_part(const char* text) {
    _compress.clear();
    listener().on_error(_peer, link_error_compressed_part, text);
}

bool emule_p2p_tcp_handler::deliver_data(std::uint64_t start, const std::uint8_t* data, std::size_t length) {
    // Data must lie inside the file, when its size is known.
    emule_p2p_file* task_file = file();
    const std::uint64_t size = task_file != nullptr ? task_file->get_file_size() : 0;
    if (size != 0 && (start > size || length > size - start)) {
        on_error(link_error_part_range, link_text_part_range);
        return false;
    }
    listener().on_data(_peer, start, data, static_cast<std::uint32_t>(length));
    return true;
}

// Part transfer: sending.

void emule_p2p_tcp_handler::send_request_parts(const range& first, const range& second, const range& third) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return;
    const std::uint64_t size = task_file->get_file_size();
    const bool large = _peer->supports_large_files() && size >= large_file_threshold;
    const range* blocks[requested_blocks] = {&first, &second, &third};
    std::uint64_t starts[requested_blocks];
    std::uint64_t ends[requested_blocks];
    for (std::size_t block = 0; block < requested_blocks; ++block) {
        // An open-ended range ends at the end of the file.
        starts[block] = std::min(blocks[block]->start, size);
        ends[block] = std::min(blocks[block]->end(), size);
        _largest_request = std::max(_largest_request, ends[block] - starts[block]);
    }
    emule_package packet(large ? op_request_parts_64 : op_request_parts, large ? protocol_emule : protocol_edonkey);
    packet.write_hash(task_file->get_file_hash());
    for (std::uint64_t start : starts) write_offset(packet, start, large);
    for (std::uint64_t end : ends) write_offset(packet, end, large);
    send_packet(packet);
}

void emule_p2p_tcp_handler::send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || bytes == nullptr) return;
    // A file of exactly the threshold is requested in the 64-bit form but
    // its data goes in the 32-bit form.
    const bool large = _peer->supports_large_files() && task_file->get_file_size() > large_file_threshold;
    if (_peer->get_compression_version() == 1 && !is_archive_name(task_file->get_file_name()))
        send_compressed_part(start, length, bytes, large);
    else
        send_plain_part(start, length, bytes, large);
}

void emule_p2p_tcp_handler::send_plain_part(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes,
                                            bool large) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || length == 0 || bytes == nullptr) return;
    const std::uint8_t opcode = large ? op_sending_part_64 : op_sending_part;
    const std::uint8_t protocol = large ? protocol_emule : protocol_edonkey;
    const auto tag = static_cast<std::uint32_t>(start);
    for (std::uint32_t offset = 0; offset < length;) {
        const std::uint32_t chunk = next_chunk(length - offset);
        emule_package packet(opcode, protocol);
        packet.write_hash(task_file->get_file_hash());
        write_offset(packet, start + offset, large);
        write_offset(packet, start + offset + chunk, large);
        packet.write_bytes(bytes + offset, chunk);
        send_packet(packet, true, tag);
        offset += chunk;
    }
}

void emule_p2p_tcp_handler::send_compressed_part(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes,
                                                 bool large) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || length == 0 || bytes == nullptr) return;
    const std::uint64_t job = start_compress_job(this, std::vector<std::uint8_t>(bytes, bytes + length), compress_level,
                                                 compress_output_size);
    if (job != 0) {
        compressing_block block;
        block.job = job;
        block.start = start;
        block.large = large;
        _compressing.push_back(std::move(block));
        return;
    }
    // Without a kernel sink: compressed and sent within this call, into one
    // buffer that serves every peer.
    static std::uint8_t compressed[compress_output_size];
    uLongf compressed_length = sizeof compressed;
    if (compress2(compressed, &compressed_length, bytes, length, compress_level) != Z_OK) {
        listener().on_error(_peer, link_error_compress, link_text_compress);
        send_plain_part(start, length, bytes, large);
        return;
    }
    send_compressed_packets(start, compressed, static_cast<std::uint32_t>(compressed_length), large);
}

void emule_p2p_tcp_handler::on_block_compressed(std::uint64_t job, compress_result&& result) {
    for (compressing_block& block : _compressing) {
        if (block.job != job) continue;
        block.back = true;
        block.result = std::move(result);
        break;
    }
    while (!_compressing.empty() && _compressing.front().back) {
        compressing_block block = std::move(_compressing.front());
        _compressing.pop_front();
        compress_result& done = block.result;
        if (!done.ok) {
            listener().on_error(_peer, link_error_compress, link_text_compress);
            send_plain_part(block.start, static_cast<std::uint32_t>(done.input.size()), done.input.data(), block.large);
            continue;
        }
        send_compressed_packets(block.start, done.compressed.data(), static_cast<std::uint32_t>(done.compressed.size()),
                                block.large);
    }
}

bool emule_p2p_tcp_handler::is_compress_ahead_full() const {
    if (_compressing.empty()) return false;
    return _compressing.size() >= compress_ahead_blocks || !compress_pool_has_room_ahead();
}

void emule_p2p_tcp_handler::drop_compressing_blocks() {
    for (const compressing_block& block : _compressing) forget_compress_job(block.job);
    _compressing.clear();
}

void emule_p2p_tcp_handler::send_compressed_packets(std::uint64_t start, const std::uint8_t* compressed,
                                                    std::uint32_t total, bool large) {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr || total == 0) return;
    const std::uint8_t opcode = large ? op_compressed_part_64 : op_compressed_part;
    const auto tag = static_cast<std::uint32_t>(start);
    for (std::uint32_t offset = 0; offset < total;) {
        const std::uint32_t chunk = next_chunk(total - offset);
        emule_package packet(opcode, protocol_emule);
        packet.write_hash(task_file->get_file_hash());
        write_offset(packet, start, large);
        packet.write_u32(total);
        packet.write_bytes(compressed + offset, chunk);
        send_packet(packet, true, tag);
        offset += chunk;
    }
}
