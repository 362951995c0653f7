/*
 * Checks an ADDRESS:PORT argument, opens the host instance, reads nodes.dat whole into memory, has
 * the contact added there and puts the result in place through a temporary file and a rename. The
 * byte work sits in add_kad_bootstrap_contact, which touches no file and takes the address in host
 * byte order. Arguments are checked before the instance is opened, so a bad one ends the command
 * first.
 */
#include "host/command_kad.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "host/host_instance.h"

namespace {

constexpr std::size_t header_size = 12;
constexpr std::size_t record_size_v1 = 25;
constexpr std::size_t record_size_v2 = 34;
constexpr std::uint8_t written_kad_version = 8;

// The low byte goes first, whatever the machine's own order. Bits above the low 16 are dropped,
// which put_u32 relies on: 0x12345678 becomes 78 56 34 12.
void put_u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v);
    put_u16(out, v >> 16);
}
// The caller makes sure that at + 3 lies inside `in`; nothing is checked here.
std::uint32_t get_u32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return v;
}

// The length must match the record sizes above: 16 + 4 + 2 + 2 + 1 is 25, and the 9 zero bytes of
// a keyed record make it 34.
std::string record(std::uint32_t ip, std::uint16_t udp_port, bool keyed) {
    std::string out(16, '\0');  // the id is not used by a reader
    put_u32(out, ip);
    put_u16(out, udp_port);
    put_u16(out, 0);
    out.push_back(static_cast<char>(written_kad_version));
    if (keyed) out.append(9, '\0');
    return out;
}

int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: %s\n", reason.c_str());
    return code;
}

}  // namespace

std::string add_kad_bootstrap_contact(const std::string& existing, std::uint32_t ip, std::uint16_t udp_port) {
    if (existing.size() >= header_size && get_u32(existing, 0) == 0) {
        const std::uint32_t version = get_u32(existing, 4);
        if (version == 1 || version == 2) {
            const std::size_t size = version == 1 ? record_size_v1 : record_size_v2;
            // The stored count holds only as far as whole records follow. A version 2 file of 124
            // bytes that claims 5 records has room for (124 - 12) / 34 = 3, so 3 are kept, the
            // last 10 bytes are cut and the new count is 4.
            const std::size_t whole = (existing.size() - header_size) / size;
            const std::size_t count = std::min<std::size_t>(get_u32(existing, 8), whole);
            std::string out = existing.substr(0, header_size + count * size);
            out.replace(8, 4, std::string(4, '\0'));
            std::string count_bytes;
            put_u32(count_bytes, static_cast<std::uint32_t>(count + 1));
            out.replace(8, 4, count_bytes);
            return out + record(ip, udp_port, version == 2);
        }
    }
    std::string out;
    put_u32(out, 0);
    put_u32(out, 1);
    put_u32(out, 1);
    return out + record(ip, udp_port, false);
}

int kad_command(const host_options& options) {
    if (options.arguments.size() != 2 || options.arguments[0] != "bootstrap")
        return fail("kad takes 'bootstrap ADDRESS:PORT'", 2);
    const std::string& endpoint = options.arguments[1];
    const std::size_t colon = endpoint.rfind(':');
    in_addr address{};
    unsigned port = 0;
    const char* port_text = colon == std::string::npos ? nullptr : endpoint.c_str() + colon + 1;
    const auto parsed = port_text == nullptr ? std::from_chars_result{nullptr, std::errc::invalid_argument}
                                             : std::from_chars(port_text, endpoint.c_str() + endpoint.size(), port);
    if (colon == std::string::npos || ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address) != 1 ||
        parsed.ec != std::errc() || parsed.ptr != endpoint.c_str() + endpoint.size() || port == 0 || port > 0xFFFF)
        return fail("kad bootstrap takes an IPv4 ADDRESS:PORT, not '" + endpoint + "'", 2);

    host_instance instance(options);
    std::string error;
    if (!instance.open(error)) return fail(error, 1);
    const std::string path = instance.home().module_folder() + "/nodes.dat";
    std::string existing;
    {
        std::ifstream in(path, std::ios::binary);
        existing.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // inet_pton left the address in network order, hence the ntohl.
    const std::string bytes =
        add_kad_bootstrap_contact(existing, ntohl(address.s_addr), static_cast<std::uint16_t>(port));
    const std::string temporary = path + ".new";
    {
        // The old nodes.dat stays as it was until the rename. A failed open or write shows at the
        // flush, and the stream closes with this block, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return fail("cannot write " + temporary, 1);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot write " + path, 1);
    std::printf("kp_host: %s added to %s\n", endpoint.c_str(), path.c_str());
    return 0;
}
