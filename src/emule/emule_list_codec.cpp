/*
 * Converts part-status bitmaps and source lists between vectors and the bytes of an emule_stream.
 * Both readers compare the count with the bytes that are left before they touch the caller's
 * vector, so a bad count leaves it as it was. Both writers refuse an oversized vector before the
 * first byte goes out. Failures are recorded in the stream itself, which is how the writers,
 * having no return value, report them.
 */
#include "emule/emule_list_codec.h"

#include "emule/emule_limits.h"
#include "emule/emule_stream.h"

namespace {

// A client id above this is an IPv4 address (a high id).
constexpr std::uint32_t max_low_id = 0xFFFFFF;

// Reverses the four bytes: 0x0100A8C0 becomes 0xC0A80001. Applying it twice gives the value back,
// so reader and writer share it.
std::uint32_t byte_swap(std::uint32_t value) {
    return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

}  // namespace

bool read_part_status(emule_stream& stream, std::vector<bool>& parts) {
    const std::uint16_t count = stream.read_u16();
    // Rounds up to whole bytes: 9 parts take (9 + 7) / 8 = 2 bytes, and 0 parts take none, which
    // yields an empty vector and success.
    const std::size_t bytes = (count + 7u) / 8u;
    if (stream.failed() || count > max_part_status_count || bytes > stream.remaining()) {
        stream.set_failed();
        return false;
    }
    const std::uint8_t* bitmap = stream.current();
    parts.assign(count, false);
    // Part 8 of 9 is bit 0 of byte 1.
    for (std::size_t i = 0; i < count; ++i) parts[i] = (bitmap[i / 8] >> (i % 8)) & 1;
    stream.skip(bytes);
    return true;
}

void write_part_status(emule_stream& stream, const std::vector<bool>& parts) {
    if (parts.size() > max_part_status_count) {
        stream.set_failed();
        return;
    }
    stream.write_u16(static_cast<std::uint16_t>(parts.size()));
    for (std::size_t first = 0; first < parts.size(); first += 8) {
        std::uint8_t byte = 0;
        // The second test ends the last group early, so its unused high bits go out as zero.
        for (std::size_t j = 0; j < 8 && first + j < parts.size(); ++j) {
            if (parts[first + j]) byte |= static_cast<std::uint8_t>(1u << j);
        }
        stream.write_u8(byte);
    }
}

void write_source_list(emule_stream& stream, std::uint32_t version, const std::vector<source_list_entry>& sources) {
    if (sources.size() > max_source_list_count) {
        stream.set_failed();
        return;
    }
    stream.write_u16(static_cast<std::uint16_t>(sources.size()));
    for (const source_list_entry& source : sources) {
        const bool swap = version >= 3 && source.client_id > max_low_id;
        stream.write_u32(swap ? byte_swap(source.client_id) : source.client_id);
        stream.write_u16(source.tcp_port);
        stream.write_u32(source.server_ip);
        stream.write_u16(source.server_port);
        if (version >= 2) stream.write_hash(source.user_hash);
        if (version >= 4) stream.write_u8(source.crypt_options);
    }
}

bool read_source_list(emule_stream& stream, std::uint32_t version, std::vector<source_list_entry>& sources) {
    const std::uint16_t count = stream.read_u16();
    const std::size_t left = stream.remaining();
    std::size_t entry_size = 0;
    // For a count above zero the three products differ, so at most one can match: 2 entries are
    // 58, 56 or 24 bytes. A count of 0 with nothing left matches here and gives an empty list.
    if (left == count * source_entry_size_v4) {
        entry_size = source_entry_size_v4;
    } else if (left == count * source_entry_size_v2) {
        entry_size = source_entry_size_v2;
    } else if (left == count * source_entry_size_v1) {
        entry_size = source_entry_size_v1;
    }
    if (stream.failed() || entry_size == 0 || count > max_source_list_count) {
        stream.set_failed();
        return false;
    }
    // Entries of 28 bytes look the same in versions 2 and 3, so there the caller's version decides
    // about the swap.
    const bool swap = version > 2 || entry_size == source_entry_size_v4;
    sources.clear();
    sources.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        source_list_entry source;
        source.client_id = stream.read_u32();
        source.tcp_port = stream.read_u16();
        source.server_ip = stream.read_u32();
        source.server_port = stream.read_u16();
        if (entry_size >= source_entry_size_v2) source.user_hash = stream.read_hash();
        if (entry_size == source_entry_size_v4) source.crypt_options = stream.read_u8();
        if (swap && source.client_id > max_low_id) source.client_id = byte_swap(source.client_id);
        sources.push_back(source);
    }
    return stream.good();
}
