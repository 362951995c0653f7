// emule_cs_tcp_handler: the protocol handler of one server connection. It
// connects (directly, or walking the auto-connect table), obfuscates when
// the server has an obfuscated port and obfuscation_enbale is on, logs in,
// and turns every server packet into server-listener events.
//
// Framing: a 5-byte header (protocol 0xE3, 0xC5 or 0xD4, u32 size). A size
// of 0 or above max_server_packet_size refuses the header (90012) before
// any room is made for the body; 0xD4 bodies are inflated with the packed
// packet's own bound.
//
// Received packets (integers little-endian; a packet that ends early gives
// the fields read so far; count loops stop at the first record that does
// not read completely, and nothing is sized from a count):
//   0x05 rejected; 0x32 server list (u8 count, u32 ip, u16 port each);
//   0x33 search results; 0x34 status (users, files); 0x35 callback request
//   (u32 ip, u16 port, and when 17 more bytes follow: crypt options u8,
//   user hash 16); 0x38 message (u16 length, text); 0x40 id change (client
//   id, TCP flags); 0x42 / 0x44 found sources.
//
// The login time-out: the socket wrapper's hello deadline (30 s) runs until
// the id change arrives; a server that stays silent is closed with 90013,
// costs a failure and, in automatic mode, the next candidate is tried.
// After the login the link has no idle time-out: servers may say nothing
// for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_socket_handler.h"
#include "runtime/asyn_io_handler.h"
#include "runtime/kademlia_uint128.h"
#include "runtime/timeout_handler.h"

class asyn_dns;
class connect_info;
class emule_package;
class emule_socket_wrapper;
struct server_offer_file;

// The candidates of an automatic connection, front first. A table is
// filled once, when it is new: the preferred servers (priority 1) shuffled,
// then the others in list order, then the special servers in front. A used
// table that runs empty stays empty; the link then reports the failure and
// waits before it makes a new one.
class auto_connect_table {
public:
    // The next candidate still listed; false when none is left.
    bool next(std::uint32_t& key, std::uint16_t& port);
    bool is_filled() const { return _filled; }
    std::size_t size() const { return _keys.size(); }

private:
    void fill();
    std::vector<std::uint32_t> _keys;
    bool _filled = false;
};

// What the handler of a server connection needs of the link that owns it
// (emule_server): the connection state it moves and the message object.
class emule_cs_link_owner {
public:
    virtual ~emule_cs_link_owner() = default;
    virtual std::uint32_t connection_state() const = 0;
    virtual void set_connection_state(std::uint32_t state) = 0;
    virtual connect_info* messages() = 0;
};

class emule_cs_tcp_handler : public emule_socket_handler, public timeout_handler, public asyn_io_handler {
public:
    static constexpr std::size_t header_length = 5;
    // No server packet is larger: 4 MiB holds the largest answers (search
    // results, server lists) many times over.
    static constexpr std::uint32_t max_server_packet_size = 4u << 20;
    static constexpr std::uint32_t socket_timeout = 36000;
    static constexpr std::uint32_t retry_ms = 100;
    static constexpr std::uint32_t table_empty_wait_ms = 300000;
    static constexpr std::uint32_t network_wait_ms = 1000;
    // A special server (a configured host name) is always connected on
    // this port, at one of the addresses its name resolves to.
    static constexpr std::uint16_t special_server_port = 8080;
    // Offers carry at most this many files.
    static constexpr std::size_t max_offered_files = 200;
    // 0x32 adds servers while the list holds fewer than this.
    static constexpr std::size_t server_list_cap = 200;
    // Callback requests followed per window.
    static constexpr std::uint32_t callbacks_per_window = 20;
    static constexpr std::uint32_t callback_window_ms = 10000;
    // Sizes at or above this are sent in the 64-bit form.
    static constexpr std::uint64_t large_file_size = 0xFFB4F000ull;
    static constexpr std::uint32_t low_id_limit = 0x1000000;

    // Opcodes.
    static constexpr std::uint8_t op_login = 0x01;
    static constexpr std::uint8_t op_rejected = 0x05;
    static constexpr std::uint8_t op_offer_files = 0x15;
    static constexpr std::uint8_t op_get_sources = 0x19;
    static constexpr std::uint8_t op_callback_request = 0x1C;
    static constexpr std::uint8_t op_get_sources_obfuscated = 0x23;
    static constexpr std::uint8_t op_server_list = 0x32;
    static constexpr std::uint8_t op_search_result = 0x33;
    static constexpr std::uint8_t op_status = 0x34;
    static constexpr std::uint8_t op_callback_requested = 0x35;
    static constexpr std::uint8_t op_server_message = 0x38;
    static constexpr std::uint8_t op_id_change = 0x40;
    static constexpr std::uint8_t op_found_sources = 0x42;
    static constexpr std::uint8_t op_found_sources_obfuscated = 0x44;

    // TCP flags of the id change.
    static constexpr std::uint32_t flag_compression = 0x01;
    static constexpr std::uint32_t flag_large_files = 0x100;
    static constexpr std::uint32_t flag_obfuscation_tcp = 0x400;

    emule_cs_tcp_handler(emule_cs_link_owner& owner, bool auto_mode);
    ~emule_cs_tcp_handler() override;
    emule_cs_tcp_handler(const emule_cs_tcp_handler&) = delete;
    emule_cs_tcp_handler& operator=(const emule_cs_tcp_handler&) = delete;

    void connect(std::uint32_t ip, std::uint16_t port);
    void auto_connect();
    void close();
    // Replaced: no more events or timers; deleted later by the link.
    void retire();

    bool is_auto() const { return _auto; }
    bool is_logged_in() const { return _logged_in; }
    std::uint32_t server_ip() const { return _server_ip; }
    std::uint16_t server_port() const { return _server_port; }
    std::uint32_t client_id() const { return _client_id; }
    std::uint32_t tcp_flags() const { return _tcp_flags; }
    const std::string& address_text() const { return _address_text; }

    // The packets this side sends (all need the login).
    void send_get_sources(const std::vector<std::pair<kademlia_uint128, std::uint64_t>>& files);
    void send_offer(const std::vector<server_offer_file>& files, std::uint32_t soft_limit);
    void send_callback_request(std::uint32_t client_id);

    // The packet bytes (tests compare them with the layouts).
    // The login of the local identity; without one, of (user hash, port,
    // nick, obfuscation requested, required) as given.
    static void write_login(emule_package& packet);
    static void write_login(emule_package& packet, const kademlia_uint128& user_hash, std::uint16_t port,
                            const std::string& nick, bool requests_obfuscation, bool requires_obfuscation);
    static void write_get_sources(emule_package& out, const kademlia_uint128& hash, std::uint64_t size,
                                  bool obfuscated_opcode);
    static void write_offer(emule_package& packet, const std::vector<server_offer_file>& files, std::size_t count,
                            std::uint32_t tcp_flags, std::uint32_t client_id, std::uint16_t port);

    // emule_socket_handler
    std::size_t header_size() override { return header_length; }
    bool parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) override;
    void on_packet(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body,
                   std::size_t body_length) override;
    void prepare_encryption() override;
    void on_connected() override;
    void on_closed() override;
    void on_error(std::uint32_t code, std::string_view text) override;
    void on_handshake_done() override;
    void on_send_queue_empty() override {}

    // timeout_handler: 0 waits for the network, 1 retries.
    void on_timer(std::uint32_t timer_id) override;
    // asyn_io_handler: the answer of a special server's name.
    void on_complete(asyn_io_operation* operation) override;

    // Dispatch of one plain packet body (opcode first).
    void dispatch(const std::uint8_t* body, std::size_t length);

    emule_socket_wrapper* socket() const { return _socket.get(); }

private:
    static constexpr std::uint32_t timer_network = 0;
    static constexpr std::uint32_t timer_retry = 1;

    void connect_now();
    void resolve_special(std::uint32_t key);
    void log_in();
    void send(emule_package& packet);
    void on_server_message(const std::string& text);
    void on_found_sources(const std::uint8_t* body, std::size_t length, bool with_crypt);
    void on_callback_requested(const std::uint8_t* body, std::size_t length);
    void on_server_list(const std::uint8_t* body, std::size_t length);
    void on_search_results(const std::uint8_t* body, std::size_t length);
    void refresh_address_text();
    bool callback_allowed();

    emule_cs_link_owner& _owner;
    std::unique_ptr<emule_socket_wrapper> _socket;
    std::uint32_t _client_id = 0;
    std::uint32_t _server_ip = 0;
    std::uint16_t _server_port = 0;
    std::uint16_t _connected_port = 0;
    std::uint32_t _tcp_flags = 0;
    bool _auto = false;
    bool _logged_in = false;
    bool _obfuscated = false;
    bool _closed_reported = false;
    bool _retired = false;
    std::unique_ptr<auto_connect_table> _table;
    std::unique_ptr<asyn_dns> _resolver;
    // The resolution in flight and the key of its entry.
    asyn_io_operation* _pending = nullptr;
    std::uint32_t _pending_key = 0;
    std::string _address_text;
    std::uint32_t _callback_window_start = 0;
    std::uint32_t _callbacks_in_window = 0;
};

// The file size of a get-sources request (TCP 0x19, 0x23; UDP 0x94): a
// u32 below 0xFFB4F000, else a u32 0 and the u64 size.
class emule_stream;
void write_server_file_size(emule_stream& out, std::uint64_t size);

// One search-result record of 0x33 or 0x99: hash 16, client id u32, port
// u16, a tag list (u32 count); name from tag 0x01, size from tag 0x02 (any
// integer width). read is false when the record does not read completely.
struct server_search_result {
    kademlia_uint128 hash;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t client_id = 0;
    std::uint16_t port = 0;

    bool read(emule_stream& in);
    // on_search_result to every server listener.
    void raise() const;
};
