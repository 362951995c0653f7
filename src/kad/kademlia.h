// kademlia: the kernel's Kad client node (a process-wide singleton). It
// owns the one Kad UDP socket (through kademlia_socket_handler), which also
// carries eMule peer UDP packets (0xC5) and NAT-traversal packets (0xF1),
// handed to seams that their owners fill; the routing table; and the
// bootstrap pool. Searches run behind kademlia_search_face.
//
// It bootstraps from the contact files, counts as connected once its
// routing table holds 20 contacts, answers hello and closest-contact
// requests, and takes an answer (0x08, 0x09, 0x28, 0x29, 0x38, 0x3B, 0x4B)
// only when it matches a request it sent to that address, for that opcode
// and target, within answer_window ms. A buddy answer (0x5A) is taken only
// while a buddy request to that address is outstanding (expect_buddy).
//
// Kernel thread only, except published_state() and published_contacts(),
// which host threads read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "emule/emule_tag_list.h"
#include "kad/kademlia_contact_file.h"
#include "kad/kademlia_node.h"
#include "kad/kademlia_packet.h"
#include "kad/kademlia_routing_table.h"
#include "kad/kademlia_socket_handler.h"
#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"

class emule_stream;

// The searches (node lookups, keyword and source searches). The search
// manager implements it; without one, lookups are refused and answers go
// nowhere.
class kademlia_search_face {
public:
    virtual ~kademlia_search_face() = default;
    virtual bool find_node(const kademlia_uint128& target, bool own_lookup) = 0;
    virtual bool find_keyword(const kademlia_uint128& keyword, const std::string& text) = 0;
    virtual bool announce_peer(const kademlia_uint128& file_hash, std::uint32_t size_low, std::uint32_t size_high,
                               bool also_sources) = 0;
    virtual bool stop_search(const kademlia_uint128& target) = 0;
    // Whether a search toward `target` runs.
    virtual bool is_running(const kademlia_uint128& target) = 0;
    // A closest answer (contacts in packet order, all-zero ids included)
    // and its sender (address from the datagram, version 1 for 0x28 and 3
    // for 0x29).
    virtual void deliver_contacts(const kademlia_uint128& target, const std::vector<kademlia_node>& contacts,
                                  const kademlia_node& sender) = 0;
    // One result of a search answer (0x38 / 0x3B).
    virtual void deliver_result(const kademlia_uint128& target, const kademlia_uint128& answer_id,
                                const emule_tag_list& tags) = 0;
    // Every second, with GetTickCount.
    virtual void tick(std::uint32_t now) = 0;
    virtual void stop_all() = 0;
};

// The other users of the Kad socket: eMule peer UDP (0xC5: opcode, body)
// and NAT traversal (0xF1: type, payload, after the u32 length). Sender
// IPv4 in network order.
class kademlia_datagram_face {
public:
    virtual ~kademlia_datagram_face() = default;
    virtual void on_peer_udp(std::uint8_t opcode, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                             std::uint16_t port) = 0;
    virtual void on_nat_packet(std::uint8_t type, const std::uint8_t* payload, std::size_t length, std::uint32_t ip,
                               std::uint16_t port) = 0;
};

class kademlia : public singleton2<kademlia>, private kademlia_routing_table_sink, private kademlia_socket_events {
public:
    static constexpr std::int32_t state_constructed = 0;
    static constexpr std::int32_t state_started = 1;
    static constexpr std::int32_t state_stopped = 2;
    static constexpr std::int32_t state_connected = 3;

    static constexpr std::size_t connected_contacts = 20;
    static constexpr std::uint32_t tick_period = 1000;
    // Ports tried from the given one on.
    static constexpr std::uint16_t bind_attempts = 100;
    // How long an answer to a request we sent is taken.
    static constexpr std::uint32_t answer_window = 30000;
    // Requests remembered at most; the oldest goes first.
    static constexpr std::size_t max_pending = 8192;

    static constexpr std::int32_t error_unpack = 99000;
    static constexpr std::int32_t error_protocol = 99001;
    static constexpr std::int32_t error_size = 99002;

    // Start: binds the Kad socket to `udp_port`, port + 1, ... (100 ports;
    // false when none binds), takes the own id from the first 16 bytes of
    // `own_id` (else a random id from the operating system's generator),
    // raises on_started, state 1, starts the 1000 ms timer and loads the
    // contact file and the bootstrap file.
    bool start(const std::string& own_id, std::uint16_t udp_port);
    // The same over a sender a test or another transport supplies; the
    // node's timer then runs only through on_timer.
    bool start_with(const std::string& own_id, kademlia_datagram_sender* sender, std::uint16_t bound_port);
    // State 2, socket closed, timers stopped, on_stopped, contact file and
    // bootstrap file saved. Nothing in states 0 and 2.
    void stop();

    std::int32_t get_state() const { return _state; }
    void set_state(std::int32_t state);
    // The state and the contact count as host threads may read them (no
    // node is created by reading).
    static std::int32_t published_state() { return _published_state.load(); }
    static std::uint32_t published_contacts() { return _published_contacts.load(); }

    // A contact to bootstrap from (IPv4 in network order): state 1 sends it
    // a bootstrap request, state 3 puts it into the bootstrap pool; states 0
    // and 2 ignore it. True.
    bool add_contact(std::uint32_t ip, std::uint16_t udp_port, std::uint16_t tcp_port, std::uint8_t version);
    std::size_t get_contact_count() const { return _routing_table.count(); }
    std::uint16_t get_udp_port() const { return _udp_port; }
    const kademlia_uint128& get_own_id() const { return _routing_table.own_id(); }

    bool find_node(const std::string& target, bool own_lookup);
    bool find_keyword(const kademlia_uint128& keyword, const std::string& text);
    bool announce_peer(const kademlia_uint128& file_hash, std::uint32_t size_low, std::uint32_t size_high,
                       bool also_sources);
    bool stop_search(const kademlia_uint128& target);
    // [0xE4][0x52][buddy id][file hash][u16 TCP port] to the given address
    // (IPv4 in network order).
    void send_callback(const std::string& buddy_id, std::uint32_t ip, std::uint16_t udp_port,
                       const kademlia_uint128& file_hash, std::uint16_t tcp_port);

    // Seams. Null clears.
    void set_search_face(kademlia_search_face* face) { _search_ptr = face; }
    kademlia_search_face* search_face() const { return _search_ptr; }
    void set_datagram_face(kademlia_datagram_face* face) { _datagram_ptr = face; }
    // The local peer's IPv4 (host order) and TCP port, for the own contact
    // record and hello.
    void set_local_identity(std::uint32_t ip, std::uint16_t tcp_port);
    // Contact file and bootstrap file (start takes them from the settings).
    void set_file_paths(std::string node_file, std::string boot_strap_file);

    // The requests a search sends (recorded so that their answers are
    // taken).
    void send_closest_request(const kademlia_node& contact, std::uint8_t type, const kademlia_uint128& target);
    void send_keyword_search(const kademlia_node& contact, const kademlia_uint128& keyword);
    void send_source_search(const kademlia_node& contact, const kademlia_uint128& file_hash, std::uint64_t size);
    void send_publish_source(const kademlia_node& contact, const kademlia_uint128& file_hash,
                             const kademlia_uint128& user_hash, const emule_tag_list& tags);
    // A buddy request to that address went out: its 0x5A answer is taken
    // within answer_window.
    void expect_buddy(std::uint32_t ip, std::uint16_t port);
    // Any datagram through the Kad socket (peer UDP and NAT traversal use
    // it). False when there is no socket or the host refuses.
    bool send_to(std::uint32_t ip, std::uint16_t port, std::string_view bytes);

    // One received datagram, sender IPv4 in network order.
    void handle_datagram(const std::uint8_t* data, std::size_t length, std::uint32_t ip, std::uint16_t port);
    // The 1000 ms timer: a bootstrap step while not connected, the search
    // tick, and the routing upkeep when more than 60000 ms have passed.
    void on_timer();

    kademlia_routing_table& routing_table() { return _routing_table; }
    kademlia_boot_strap& boot_strap() { return _boot_strap; }
    std::size_t pending_requests() const { return _pending.size(); }

private:
    friend class singleton2<kademlia>;
    kademlia();
    ~kademlia() override;

    void begin(const std::string& own_id, std::uint16_t bound_port);
    void on_datagram(const std::uint8_t* data, std::size_t length, std::uint32_t ip, std::uint16_t port) override {
        handle_datagram(data, length, ip, port);
    }
    void on_tick() override { on_timer(); }
    bool wants_datagrams() const override { return _state == state_started || _state == state_connected; }
    void send_hello(const kademlia_node& contact) override;
    void find_node(const kademlia_uint128& target) override;
    void send_bootstrap_request(std::uint32_t ip_host, std::uint16_t udp_port, std::uint8_t version);
    bool send_to_contact(const kademlia_node& contact, std::string_view bytes);
    kad_packet::own_identity own() const;

    void handle_kad(std::uint8_t opcode, emule_stream& in, std::uint32_t ip, std::uint16_t port);
    void on_contact_seen(const kademlia_node& contact, bool answered);
    void raise_error(std::int32_t code, const char* text);

    using pending_key = std::tuple<std::uint32_t, std::uint16_t, std::uint8_t, kademlia_uint128>;
    void expect(std::uint32_t ip_host, std::uint16_t port, std::uint8_t answer, const kademlia_uint128& target);
    // Whether the answer matches a request in its window; `consume` removes
    // the request (one answer per request).
    bool matches(std::uint32_t ip_host, std::uint16_t port, std::uint8_t answer, const kademlia_uint128& target,
                 bool consume);

    std::int32_t _state = state_constructed;
    kademlia_routing_table _routing_table;
    kademlia_boot_strap _boot_strap;
    std::unique_ptr<kademlia_socket_handler> _handler_ptr;
    kademlia_datagram_sender* _sender_ptr = nullptr;
    kademlia_search_face* _search_ptr = nullptr;
    kademlia_datagram_face* _datagram_ptr = nullptr;
    std::uint16_t _udp_port = 0;
    std::uint32_t _local_ip = 0;
    std::uint16_t _tcp_port = 0;
    std::string _node_file;
    std::string _boot_strap_file;
    std::uint32_t _last_upkeep = 0;
    std::map<pending_key, std::uint32_t> _pending;

    static inline std::atomic<std::int32_t> _published_state{0};
    static inline std::atomic<std::uint32_t> _published_contacts{0};
};
