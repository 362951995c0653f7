// Fuzz target for the eMule packet readers. The first byte chooses the
// reader, the rest is its input:
//   0  a whole peer TCP packet (header, size table, packed body, body layout)
//   1  a tag list, count width from the second byte
//   2  a part-status bitmap
//   3  a source-exchange list, version from the second byte
//   4  a packed body (opcode, zlib stream)
//   5  one tag
// Besides not crashing or reading outside the input, a tag list, a tag or a
// bitmap that reads well must write out again, and what it writes must read
// back and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_list_codec.h"
#include "emule/emule_package.h"
#include "emule/emule_tag_list.h"
#include "emule_packet_reader.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::string bytes_of(const emule_stream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.data()), stream.size());
}

void round_trip_tag_list(const emule_tag_list& list) {
    emule_stream first;
    list.write(first);
    check(first.good());
    emule_tag_list again(list.count_width());
    emule_stream in(first.data(), first.size());
    check(again.read(in));
    check(in.remaining() == 0);
    emule_stream second;
    again.write(second);
    check(bytes_of(first) == bytes_of(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0] % 6;
    const std::uint8_t option = data[1];
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;

    switch (mode) {
    case 0:
        read_peer_packet(input, length);
        break;
    case 1: {
        emule_tag_list list(option % 3);
        emule_stream stream(input + 1, length - 1);
        if (list.read(stream)) round_trip_tag_list(list);
        check(stream.position() <= length - 1);
        break;
    }
    case 2: {
        std::vector<bool> parts;
        emule_stream stream(input, length);
        if (read_part_status(stream, parts)) {
            check(parts.size() <= max_part_status_count);
            emule_stream out;
            write_part_status(out, parts);
            std::vector<bool> back;
            emule_stream in(out.data(), out.size());
            check(read_part_status(in, back) && back == parts);
        }
        break;
    }
    case 3: {
        std::vector<source_list_entry> sources;
        emule_stream stream(input + 1, length - 1);
        if (read_source_list(stream, option % 6, sources)) {
            check(sources.size() <= max_source_list_count);
            check(stream.remaining() == 0);
        }
        break;
    }
    case 4: {
        emule_package packet(input, length);
        if (packet.unpack(input, length, 1)) {
            check(packet.size() >= 1 && packet.size() <= 1 + max_unpacked_size);
            check(packet.read_u8() == input[0]);
        }
        break;
    }
    default: {
        emule_tag tag;
        emule_stream stream(input, length);
        if (tag.read(stream)) {
            check(!tag.is_empty());
            emule_stream out;
            tag.write(out);
            check(out.good());
            emule_tag back;
            emule_stream in(out.data(), out.size());
            check(back.read(in) && in.remaining() == 0);
            check(back.type() == tag.type() && back.name() == tag.name() && back.get_value() == tag.get_value() &&
                  back.get_string() == tag.get_string());
        }
        break;
    }
    }
    return 0;
}
