// emule_cs_udp_handler: the server side's UDP socket. It pings the listed
// servers (plain on port+4, obfuscated on port+12), asks every suitable
// server for the sources of a file at once, and turns the answers into
// server-listener events.
//
// What is taken: datagrams from a listed server's address whose source port
// is its port+4 or its obfuscated UDP port; a status answer (0x97) only
// with the challenge of the ping in flight; found sources (0x9B) and search
// results (0x99) only for a hash asked of that server within
// answer_window_ms. Records stop at the first that does not read
// completely. Ping challenges come from the operating system's generator.
//
// A receive that fails is armed again through a posted message, after a
// delay that doubles with each failure in a row (up to max_rearm_delay_ms);
// a datagram longer than the buffer is such a failure.
//
// Source requests go out paced: request_sources queues one datagram per
// server, and posted turns send at most sends_per_turn each, so that a
// round of many files over a long list never holds the kernel thread for
// long. At most max_queued_sends wait; requests beyond are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/asyn_io_handler.h"
#include "runtime/asyn_message_handler.h"
#include "runtime/kademlia_uint128.h"
#include "runtime/timeout_handler.h"

class asyn_udp_device;
struct emule_server_entry;

class emule_cs_udp_handler : public asyn_io_handler, public asyn_message_handler, public timeout_handler {
public:
    static constexpr std::uint16_t first_port = 15005;
    // Ports tried after first_port while the host reports 10048.
    static constexpr std::uint16_t port_tries = 64;
    static constexpr std::uint32_t receive_buffer = 2048;
    static constexpr std::uint32_t address_in_use = 10048;
    static constexpr std::uint32_t rearm_message = 1000;
    static constexpr std::uint32_t send_message = 1001;
    static constexpr std::size_t sends_per_turn = 256;
    static constexpr std::size_t max_queued_sends = 200000;
    static constexpr std::uint32_t first_rearm_delay_ms = 100;
    static constexpr std::uint32_t max_rearm_delay_ms = 60000;
    static constexpr std::uint32_t answer_window_ms = 120000;
    // Requests (server, hash) remembered for the answer check, all servers
    // together: a UDP round of 1,000 servers for each of 250 files.
    static constexpr std::size_t max_asked_hashes = 250000;
    // Servers with more failures are not asked for sources.
    static constexpr std::uint32_t max_fail_count = 5;
    static constexpr std::uint32_t repeat_ping_s = 16200;
    static constexpr std::uint32_t crypt_ping_wait_s = 20;
    static constexpr std::uint64_t large_file_size = 0xFFB4F000ull;
    static constexpr std::uint32_t udp_flag_large_files = 0x20;
    static constexpr std::uint32_t udp_flag_obfuscation = 0x200;

    static constexpr std::uint8_t op_status_request = 0x96;
    static constexpr std::uint8_t op_status_answer = 0x97;
    static constexpr std::uint8_t op_search_result = 0x99;
    static constexpr std::uint8_t op_get_sources = 0x9A;
    static constexpr std::uint8_t op_found_sources = 0x9B;
    static constexpr std::uint8_t op_get_sources_large = 0x94;

    emule_cs_udp_handler();
    ~emule_cs_udp_handler() override;
    emule_cs_udp_handler(const emule_cs_udp_handler&) = delete;
    emule_cs_udp_handler& operator=(const emule_cs_udp_handler&) = delete;

    // Binds port 15005, or the next ones up while the address is in use,
    // and arms the first receive.
    bool bind();
    std::uint16_t port() const;
    void close();

    void send_to(const std::uint8_t* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port);
    void ping(emule_server_entry& entry);
    void ping_obfuscated(emule_server_entry& entry);
    // Asks every listed server but the one the link is attached to (its
    // key; 0: none) and those with too many failures for the sources of
    // the file.
    void request_sources(const kademlia_uint128& hash, std::uint64_t size, std::uint32_t attached = 0);
    // The datagram bytes of that request for one entry.
    static std::string make_source_request(const kademlia_uint128& hash, std::uint64_t size, std::uint32_t udp_flags);

    // One received datagram from (ip, port), before de-obfuscation.
    void on_datagram(std::uint8_t* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port);

    // Picks the first server due for a ping and pings it through `udp`
    // (nothing without one).
    static void schedule_ping(emule_cs_udp_handler* udp);

    // asyn_io_handler
    void on_complete(asyn_io_operation* operation) override;
    // asyn_message_handler
    void on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    void on_cancel(std::uintptr_t, std::uintptr_t, std::uintptr_t) override {}
    // timeout_handler: the delayed re-arm.
    void on_timer(std::uint32_t timer_id) override;

    std::uint32_t failed_receives() const { return _failures; }
    std::size_t queued_sends() const { return _sends.size(); }
    // Sends up to sends_per_turn queued datagrams; true when more wait.
    bool send_queued();

    // Whether the local client supports obfuscation (its hello tag 0xFE bit
    // 7); tests give their own answer.
    using obfuscation_source = bool (*)();
    void set_local_obfuscation_source(obfuscation_source source) { _local_obfuscation = source; }
    static bool local_supports_obfuscation();

private:
    static constexpr std::uint32_t timer_rearm = 1;

    void arm_receive();
    void on_receive_failed();
    void dispatch(const std::uint8_t* bytes, std::size_t length, std::uint32_t key);
    void remember_asked(std::uint32_t key, const kademlia_uint128& hash);
    bool was_asked(std::uint32_t key, const kademlia_uint128& hash) const;

    struct queued_send {
        std::uint32_t ip;
        std::uint16_t port;
        std::uint8_t length;
        std::uint8_t bytes[30];
    };

    std::unique_ptr<asyn_udp_device> _device;
    std::deque<queued_send> _sends;
    bool _send_posted = false;
    std::uint16_t _port = 0;
    std::uint32_t _failures = 0;
    obfuscation_source _local_obfuscation = &local_supports_obfuscation;
    bool _receive_pending = false;
    // (server key, hash bytes) -> tick of the request.
    std::unordered_map<std::string, std::uint32_t> _asked;
    // The same requests in the order made, with their ticks.
    std::deque<std::pair<std::string, std::uint32_t>> _asked_order;
};
