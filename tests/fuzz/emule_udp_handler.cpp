// Fuzz target for the eMule peer UDP packets of the Kad socket (0xC5): the
// first byte is the opcode, the rest the body; one sender is a known peer.
// Besides not crashing, every answer sent is a re-ask answer or a NAT relay
// request of a sane size, and no peer takes a part status longer than the
// packet could carry.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "emule/emule_udp_handler.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class peer : public emule_udp_peer {
public:
    std::uint8_t udp_version() const override { return version; }
    kademlia_uint128 task_hash() const override { return kademlia_uint128(); }
    bool has_download_pipe() const override { return true; }
    std::vector<bool> own_parts() const override { return std::vector<bool>(9, true); }
    void set_peer_parts(const std::vector<bool>& parts) override { taken = parts.size(); }
    void set_queue_rank(std::uint16_t) override {}
    bool requires_obfuscation() const override { return false; }
    std::uint32_t ip() const override { return 0x0100007F; }
    std::uint16_t udp_port() const override { return 4672; }
    std::uint8_t version = 4;
    std::size_t taken = 0;
};

class environment : public emule_udp_environment {
public:
    emule_udp_peer* find_peer(std::uint32_t, std::uint16_t) override { return &the_peer; }
    bool has_running_task(const kademlia_uint128&) override { return true; }
    void connect_peer(std::uint32_t, std::uint16_t) override {}
    bool forward_nat(const kademlia_uint128&, bool, std::uint32_t, std::uint16_t, const kademlia_uint128&,
                     std::uint32_t) override {
        return true;
    }
    void on_nat_connect(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) override {}
    kademlia_uint128 local_user_hash() override { return kademlia_uint128(); }
    void send(std::uint32_t, std::uint16_t, std::string_view bytes) override {
        check(bytes.size() >= 4 && bytes.size() <= 64);
        check(static_cast<std::uint8_t>(bytes[0]) == 0xC5);
    }
    std::uint32_t now() override { return ++clock; }
    peer the_peer;
    std::uint32_t clock = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    for (std::uint8_t version : {3, 4}) {
        environment env;
        env.the_peer.version = version;
        emule_udp_handler handler(env);
        handler.on_packet(data[0], data + 1, size - 1, 0x0100007F, 0x4012);
        check(env.the_peer.taken <= (size > 3 ? (size - 3) * 8 : 0));
    }
    return 0;
}
