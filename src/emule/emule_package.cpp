/*
 * Builds packets for sending and inflates packed ones on receipt. A written packet starts with
 * size 0, and update_size fills in the real count once the body is complete, so it has to run
 * after the last write. Unpacking works in a local buffer bounded by unpack_limit, and the reader
 * moves to it only on success.
 */
#include "emule/emule_package.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "emule/emule_limits.h"

emule_package::emule_package() = default;

emule_package::emule_package(std::uint8_t opcode, std::uint8_t protocol, std::uint32_t size) {
    write_u8(protocol);
    write_u32(size);
    write_u8(opcode);
}

emule_package::emule_package(const void* bytes, std::size_t length) : emule_stream(bytes, length) {}

std::span<std::uint8_t> emule_package::update_size() {
    std::uint8_t* bytes = mutable_data();
    if (bytes == nullptr) return {};
    // A bare header with its opcode is 6 bytes, so the field becomes 1.
    if (size() > 4) overwrite_u32(1, static_cast<std::uint32_t>(size() - tcp_header_size));
    return {bytes, size()};
}

std::size_t emule_package::unpack_limit(std::size_t packed_length) {
    // Dividing first keeps the multiplication from overflowing. 1000 packed bytes give 16000,
    // which the minimum then raises to 184320.
    const std::size_t reserve =
        packed_length > max_unpacked_size / unpack_ratio ? max_unpacked_size : packed_length * unpack_ratio;
    return std::min(std::max(reserve, min_unpack_reserve), max_unpacked_size);
}

bool emule_package::unpack(const void* bytes, std::size_t length, std::size_t header_length) {
    if (bytes == nullptr || header_length > length) return false;
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    const std::size_t packed_length = length - header_length;
    if (packed_length > std::numeric_limits<uInt>::max()) return false;

    const std::size_t limit = unpack_limit(packed_length);
    std::vector<std::uint8_t> output(header_length + limit);

    // Inflates one zlib stream into the reserved room; bytes after the end
    // of the stream are ignored, as uncompress does.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(source + header_length);
    zs.avail_in = static_cast<uInt>(packed_length);
    zs.next_out = output.data() + header_length;
    zs.avail_out = static_cast<uInt>(limit);
    // One call must finish the stream: truncated input or a full output buffer yields another code
    // than Z_STREAM_END.
    const int result = inflate(&zs, Z_FINISH);
    const std::size_t inflated = limit - zs.avail_out;
    inflateEnd(&zs);
    if (result != Z_STREAM_END) return false;

    if (header_length != 0) std::memcpy(output.data(), source, header_length);
    output.resize(header_length + inflated);
    // Moved before reset_reader, which needs the buffer's final owner.
    _owned = std::move(output);
    reset_reader(_owned.data(), _owned.size());
    return true;
}
