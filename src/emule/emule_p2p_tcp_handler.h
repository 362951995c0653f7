// emule_p2p_tcp_handler: the eMule peer protocol on one TCP connection to
// one remote client. It owns the connection's socket wrapper, reads every
// packet the wrapper frames, keeps the peer record up to date, raises the
// peer events on its listener and offers one sender per packet.
//
// Checks, in two layers. The framing refuses a header whose protocol byte is
// not 0xE3, 0xC5 or 0xD4, or whose size is 0 or more than one part (90012).
// Each body is then checked against the size table of its opcode family
// (emule/emule_limits.h) before any field is read: a body too short for its
// fixed fields or too long for its opcode, and a packed body that does not
// inflate, break the protocol (90005). The packet readers bound every count
// and length they read. Then the protocol state: the file hash names the
// peer's file, file data lies inside the file (90001), and a compressed
// block is no larger than the blocks this side asks for. Every error that
// ends the link goes through on_error, which raises the listener's on_error
// and closes that connection.
//
// The protocol extensions: source exchange (answers hold at most
// max_exchange_sources entries), AICH roots and recovery data, secure
// identification, callbacks and relays, and the NAT-traversal requests. A
// connect target that a packet names is followed only from a peer that may
// name one (see on_callback and on_relayed_callback) and never when it is
// address 0, port 0, this client's own address, or a loopback address while
// this client does not run on loopback.
//
// Events are raised on the kernel thread, inside the socket's completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "emule/compress_buffer.h"
#include "emule/emule_compress_jobs.h"
#include "emule/emule_socket_handler.h"
#include "runtime/aich_hash.h"
#include "runtime/kademlia_uint128.h"
#include "runtime/range.h"

struct IP2pConnection;
class emule_p2p_environment;
class emule_p2p_file;
class emule_p2p_listener;
class emule_p2p_peer;
class emule_package;
class emule_socket_wrapper;
class emule_tag_list;
class nat_relay_table;

// The nick as hellos and logins carry it: unchanged while the statistics flag
// tb_enable is off; otherwise marked with "[CHN]" and "[Tobrin]" (compared
// without case) where it lacks them, "[Tobrin]" right after the first
// "[chn]".
std::string decorate_nick(std::string_view nick);

class emule_p2p_tcp_handler : public emule_socket_handler, public emule_compress_client {
public:
    // The header of a peer packet: protocol byte and u32 size.
    static constexpr std::size_t peer_header_size = 5;
    // The connection's send time-out.
    static constexpr std::uint32_t connection_timeout_ms = 40000;
    // The version the hello announces (tag 0x11).
    static constexpr std::uint32_t hello_version = 60;
    // The most sources one source-exchange answer of this side holds.
    static constexpr std::size_t max_exchange_sources = 500;
    // The hello tag 0xEE value of a client that traverses NATs.
    static constexpr std::uint32_t nat_traversal_mark = 0x1489E90C;
    // The NAT-traversal client's packet type of the requests passed on here.
    static constexpr std::uint8_t nat_packet_type = 0xE1;

    // `environment` (not owned, may be null) gives the local identity and
    // the server this client is logged on to.
    explicit emule_p2p_tcp_handler(emule_p2p_environment* environment = nullptr);
    ~emule_p2p_tcp_handler() override;

    emule_p2p_tcp_handler(const emule_p2p_tcp_handler&) = delete;
    emule_p2p_tcp_handler& operator=(const emule_p2p_tcp_handler&) = delete;

    // Null selects the listener whose every event does nothing.
    void set_listener(emule_p2p_listener* listener);
    emule_p2p_listener& listener() const { return *_listener_ptr; }

    // Makes a new socket wrapper for `peer`. With an accepted connection the
    // wrapper takes it, gets an encryptor keyed by the local user hash for
    // an obfuscated start, and the handler runs on_connected at once.
    bool attach(emule_p2p_peer* peer, IP2pConnection* connection);
    // Connects to the peer directly through the transfer layer: a high-id
    // peer, or a low-id peer of the host's own family (it has a transfer
    // peer id). True when a connection is open or being made.
    bool connect();
    bool is_connecting() const { return _connecting; }

    emule_socket_wrapper* socket() const { return _socket_ptr; }
    emule_p2p_peer* peer() const { return _peer; }

    // Senders. The file hash is always that of the peer's task.
    void send_hello();
    void send_hello_answer();
    void send_emule_info();
    void send_emule_info_answer();
    void send_request_file_name();
    void send_file_name();
    void send_set_req_file_id();
    void send_file_status();
    void send_file_not_found(const kademlia_uint128& file_hash);
    void send_hashset_request();
    void send_hashset_answer();
    void send_start_upload_request();
    void send_accept_upload();
    void send_cancel_transfer();
    void send_out_of_part_requests();
    void send_queue_rank(std::uint32_t rank);

    // Part transfer. A request names up to three ranges of the file (empty
    // ones go out as 0 and 0), each clamped to the file's size.
    void send_request_parts(const range& first, const range& second, const range& third);
    // One block read for upload, plain or compressed as the peer and the
    // file's name allow, in as many packets as needed.
    void send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes);
    void send_plain_part(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes, bool large);
    // A compressed block goes to the compress pool (or waits for room there)
    // and out when its result is back on the kernel thread, the blocks in the
    // order they were handed over; without a kernel sink to take results
    // back it is compressed and sent within the call.
    void send_compressed_part(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes, bool large);
    // Blocks handed over for compression whose packets have not gone out.
    bool has_compressing_blocks() const { return !_compressing.empty(); }
    // The blocks of one connection at the compress pool at once: the pool
    // compresses them one after the other, so that the next is ready when
    // one has gone out, while each connection takes one core at most.
    static constexpr std::size_t compress_ahead_blocks = 3;
    // As many blocks as are compressed ahead are handed over, or one is and
    // the pool keeps its room for the first blocks of other connections: the
    // next waits.
    bool is_compress_ahead_full() const;
    // Drops those blocks: their results are freed unsent.
    void drop_compressing_blocks();

    // Source exchange: the request, and the answer in the peer's version.
    void send_request_sources();
    void send_answer_sources();
    // AICH: the root request; recovery data requested for a part (only
    // while the file has an AICH root); recovery data sent for a part.
    void send_aich_file_hash_request();
    void send_aich_request(std::uint16_t part);
    void send_aich_answer(std::uint16_t part, const std::uint8_t* data, std::uint32_t length);
    // Secure identification.
    void send_public_key(const std::uint8_t* key, std::uint8_t length);
    void send_signature(const std::uint8_t* signature, std::uint8_t length, std::uint8_t ident_type);
    void send_secident_state(std::uint8_t state, std::uint32_t challenge);
    // Asks this peer (a relay) to have the client with that user hash call
    // this client back.
    void send_relay_request(const kademlia_uint128& user_hash);
    // Tells this peer to call (ip, port) for the file with that hash: the
    // relay's answer to a relay request.
    void send_relayed_callback(const kademlia_uint128& file_hash, std::uint32_t ip, std::uint16_t port);
    // The NAT-traversal requests, with the UDP sender's IPv4 and port (both
    // network byte order, as received), a 16-byte id and a value.
    void send_nat_connect_request(std::uint32_t ip, std::uint16_t port, const kademlia_uint128& id,
                                  std::uint32_t value);
    void send_nat_reply_request(std::uint32_t ip, std::uint16_t port, const kademlia_uint128& id, std::uint32_t value);

    // True when a connect target named by a peer may be followed: not
    // address 0 or port 0, not this client's own address, and not loopback
    // unless this client runs on loopback.
    bool is_connect_target_allowed(std::uint32_t ip, std::uint16_t port) const;

    // The largest block that a part request of this handler has named.
    std::uint64_t largest_requested_block() const { return _largest_request; }

    // emule_socket_handler
    std::size_t header_size() override { return peer_header_size; }
    bool parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) override;
    void on_packet(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body,
                   std::size_t body_length) override;
    void prepare_encryption() override;
    void on_connected() override;
    void on_closed() override;
    void on_error(std::uint32_t code, std::string_view text) override;
    void on_handshake_done() override {}
    void on_send_queue_empty() override;

private:
    struct hello_fields;
    // A block at the compress pool, or back from it and waiting for an
    // older one.
    struct compressing_block {
        std::uint64_t job = 0;
        std::uint64_t start = 0;
        bool large = false;
        bool back = false;
        compress_result result;
    };

    void on_block_compressed(std::uint64_t job, compress_result&& result) override;
    // The packets of a compressed block.
    void send_compressed_packets(std::uint64_t start, const std::uint8_t* compressed, std::uint32_t total, bool large);

    const emule_p2p_peer* local_peer() const;
    emule_p2p_file* file() const;

    // Dispatch by opcode, after the size check of the opcode's family.
    void dispatch(std::uint8_t protocol, emule_package& packet);
    void on_edonkey_packet(std::uint8_t opcode, emule_package& packet);
    void on_emule_packet(std::uint8_t opcode, emule_package& packet);

    // The file hash check of a packet that names a file: true when the
    // packet goes on (see the source for the rule).
    bool check_file_hash(const kademlia_uint128& file_hash);

    void write_hello(emule_package& packet);
    void read_hello(emule_package& packet);
    void write_emule_info(emule_package& packet);
    void read_emule_info(emule_package& packet);
    void on_hello(emule_package& packet);
    void on_file_status(emule_package& packet);
    void on_file_name_request(emule_package& packet);
    void on_hashset_answer(emule_package& packet);

    void on_request_parts(emule_package& packet, bool large);
    void on_sending_part(emule_package& packet, bool large);
    void on_compressed_part(emule_package& packet, bool large);
    // Raises on_data for data that lies inside the file; false (the link
    // closed) otherwise.
    bool deliver_data(std::uint64_t start, const std::uint8_t* data, std::size_t length);
    void fail_compressed_part(const char* text);

    // Protocol extensions: receiving.
    void on_request_sources(emule_package& packet);
    void on_answer_sources(emule_package& packet);
    void on_aich_file_hash_request();
    void on_aich_file_hash_answer(emule_package& packet);
    void on_aich_request(emule_package& packet);
    void on_aich_answer(emule_package& packet);
    void on_public_key(emule_package& packet);
    void on_signature(emule_package& packet);
    void on_secident_state(emule_package& packet);
    void on_callback(emule_package& packet);
    void on_relayed_callback(emule_package& packet);
    void on_relay_request(emule_package& packet);
    void on_nat_connect_request(emule_package& packet);
    void on_nat_reply_request(emule_package& packet);
    // Records the peer as a relay of `client` in the relay table.
    void record_relay(const kademlia_uint128& client);
    // Drops the relay records made through this handler.
    void forget_relay();
    nat_relay_table* relay_table() const;
    // The peer's eMule UDP port, or its Kad UDP port when it has none.
    std::uint16_t peer_udp_port() const;
    // The opcode of a NAT-traversal request: the low-id form when both
    // sides are low ids and the peer has no transfer-layer peer id.
    std::uint8_t nat_opcode(std::uint8_t normal, std::uint8_t low_id) const;
    void send_nat_request(std::uint8_t opcode, std::uint32_t ip, std::uint16_t port, const kademlia_uint128& id,
                          std::uint32_t value);

    // Writes the file hash of the peer's task; false without a task.
    bool write_file_hash(emule_package& packet);
    // Sends a packet that fits the size table of its opcode.
    void send_packet(emule_package& packet, bool file_data = false, std::uint32_t tag = 0);

    emule_p2p_environment* _environment;
    emule_p2p_peer* _peer = nullptr;
    emule_socket_wrapper* _socket_ptr = nullptr;
    emule_p2p_listener* _listener_ptr;
    bool _connecting = false;
    compress_buffer _compress;
    // The start of the block in _compress.
    std::uint64_t _compress_start = 0;
    // Oldest first.
    std::deque<compressing_block> _compressing;
    std::uint64_t _largest_request = 0;
    // The user hash under which this handler's peer is recorded as a
    // relay; zero while it is recorded nowhere.
    kademlia_uint128 _relay_hash;
};
