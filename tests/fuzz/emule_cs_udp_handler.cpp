// Fuzz target for the server UDP answers (emule_cs_udp_handler) fed
// hostile datagrams.
//
// Input: a byte that picks the source port (the listed server's port+4, or
// port+12 with a crypt ping in flight, so that the challenge de-obfuscates)
// and whether the local client supports obfuscation, then one datagram.
// The server is listed and has been asked for one hash (its first 16
// bytes are 0xAA), so found-sources records of that hash are read. Nothing
// may read past the datagram; records stop at the first incomplete one.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emule/emule_cs_udp_handler.h"
#include "emule/emule_server_link.h"
#include "emule/emule_servers_list.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::uint32_t server_ip = 0x0100000A;  // 10.0.0.1
constexpr std::uint16_t server_port = 4661;

class counting_listener : public emule_server_listener {
public:
    std::size_t sources = 0;
    void on_found_source(const kademlia_uint128&, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t port,
                         std::uint8_t, const kademlia_uint128&) override {
        check(port == server_port);
        ++sources;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    emule_servers_list& list = emule_servers_list::instance();
    list.set_folder("/nonexistent-kp-fuzz/");
    list.clear();
    list.add_server(server_ip, server_port, "fuzz");
    emule_server_entry* entry = list.find_server(server_ip);
    const bool crypt_port = data[0] & 1;
    if (crypt_port) {
        entry->obfuscated_ping_pending = true;
        entry->challenge = 0x12345678;
    } else {
        entry->challenge = 0x55AA0042;
        entry->udp_key = data[0] & 4 ? 0x9E3779B9 : 0;
        entry->udp_flags = 0x200;
    }
    counting_listener listener;
    server_listener_list::instance()->add(&listener);
    {
        emule_cs_udp_handler handler;
        handler.set_local_obfuscation_source(data[0] & 2 ? +[] { return true; } : +[] { return false; });
        std::uint8_t hash[16];
        for (std::uint8_t& b : hash) b = 0xAA;
        handler.request_sources(kademlia_uint128(hash), 1000);
        std::vector<std::uint8_t> datagram(data + 1, data + size);
        handler.on_datagram(datagram.data(), datagram.size(), server_ip,
                            static_cast<std::uint16_t>(server_port + (crypt_port ? 12 : 4)));
        // A record is at least 6 bytes after its 2-byte introduction.
        check(listener.sources <= datagram.size() / 6);
    }
    server_listener_list::instance()->remove(&listener);
    list.clear();
    return 0;
}
