// emule_udp_handler: the eMule peer packets that arrive over UDP on the Kad
// socket (protocol 0xC5). It answers file re-ask pings (0x90) of peers of
// our tasks with a re-ask answer (0x91), takes queue ranks (0x91) from the
// peers we queue at, and hands callback and NAT packets to their owners.
// A re-ask or its answer is taken only from the address and a UDP port of
// a known peer; relayed callbacks (0xF8) and NAT relay requests (0xFC,
// 0xFD) are rate-limited per sender.
//
// Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kademlia_uint128.h"

// One peer as the handler sees it.
class emule_udp_peer {
public:
    virtual ~emule_udp_peer() = default;
    // Hello tag 0xFA bits 24-27.
    virtual std::uint8_t udp_version() const = 0;
    // The hash of the peer's task; zero when it has none.
    virtual kademlia_uint128 task_hash() const = 0;
    virtual bool has_download_pipe() const = 0;
    // The parts of the task's file we have.
    virtual std::vector<bool> own_parts() const = 0;
    // The parts the peer has, for its download pipe.
    virtual void set_peer_parts(const std::vector<bool>& parts) = 0;
    virtual void set_queue_rank(std::uint16_t rank) = 0;
    // Hello tag 0xFE bit 9.
    virtual bool requires_obfuscation() const = 0;
    virtual std::uint32_t ip() const = 0;        // network order
    virtual std::uint16_t udp_port() const = 0;  // host order
};

// What the handler needs of the rest of the kernel.
class emule_udp_environment {
public:
    virtual ~emule_udp_environment() = default;
    // The peer at that IPv4 (network order) whose eMule or Kad UDP port is
    // `port` (host order), or null. Ports are in host order throughout.
    virtual emule_udp_peer* find_peer(std::uint32_t ip, std::uint16_t port) = 0;
    // Whether a task of that file runs and is not stopping.
    virtual bool has_running_task(const kademlia_uint128& file_hash) = 0;
    virtual void connect_peer(std::uint32_t ip, std::uint16_t port) = 0;
    // The peer with that user hash (in any state but 0) sends over TCP the
    // NAT connect request (`reply` false) or reply request; false when
    // there is none.
    virtual bool forward_nat(const kademlia_uint128& user_hash, bool reply, std::uint32_t ip, std::uint16_t port,
                             const kademlia_uint128& id, std::uint32_t value) = 0;
    // A NAT-traversal packet of type 0xE1 from that sender.
    virtual void on_nat_connect(const std::uint8_t* body, std::size_t length, std::uint32_t ip, std::uint16_t port) = 0;
    virtual kademlia_uint128 local_user_hash() = 0;
    // Through the Kad socket.
    virtual void send(std::uint32_t ip, std::uint16_t port, std::string_view bytes) = 0;
    virtual std::uint32_t now() = 0;
};

class emule_udp_handler {
public:
    static constexpr std::uint8_t protocol = 0xC5;
    enum opcode : std::uint8_t {
        reask_file_ping = 0x90,
        reask_answer = 0x91,
        nat_connect_request = 0xF6,
        nat_connect_reply_request = 0xF7,
        relayed_callback = 0xF8,
        nat_relay_request = 0xFC,
        nat_reply_relay_request = 0xFD,
    };
    // Relayed callbacks and NAT relay requests taken per sender address
    // and period; more are dropped.
    static constexpr std::uint32_t rate_period = 10000;
    static constexpr std::uint32_t rate_limit = 4;
    // Senders remembered for the rate limit at most.
    static constexpr std::size_t max_senders = 1024;

    explicit emule_udp_handler(emule_udp_environment& environment) : _environment(environment) {}

    // One packet: the opcode, the body after it, the sender (IPv4 in
    // network order, port in host order, as the Kad socket gives them).
    void on_packet(std::uint8_t opcode, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                   std::uint16_t port);
    // 0x91 to a peer with a download pipe that does not require
    // obfuscation: its task's part status when its UDP version is above 3,
    // then rank 1.
    void send_reask_answer(emule_udp_peer& peer);

    static std::string make_reask_answer(bool with_status, const std::vector<bool>& parts, std::uint16_t rank);

private:
    bool allow(std::uint32_t ip);

    emule_udp_environment& _environment;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> _rates;  // ip -> (period start, count)
};
