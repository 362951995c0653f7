// emule_peer: the kernel's record of one eMule client. The local client is
// one too: the local identity is an emule_peer whose tags are the hello
// tags this client announces.
//
// The record holds the client's identity (client id, user hash, address
// and TCP port, the eD2k server it is logged on to, where it came from),
// its hello tags keyed by tag name, its protocol handler (owned), its
// upload pipe (owned, made at construction) and download pipe (owned, made
// on demand), and its CResource, the face through which the host's range
// dispatcher sees it (resource base).
//
// A peer is deleted only by a posted call (delete_later), never inside one
// of its own callbacks. Kernel thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_p2p_peer.h"
#include "emule/emule_tag.h"
#include "emule/emule_tag_list.h"
#include "emule/resource.h"
#include "runtime/kademlia_uint128.h"

class emule_download_pipe;
class emule_p2p_environment;
class emule_p2p_tcp_handler;
class emule_peer;
class emule_task;
class emule_upload_pipe;
class thread_delegate_call;
struct IDataPipe;
struct IP2pConnection;
struct IResource;

// The pipes of a peer are made by their own code: these are defined beside
// emule_upload_pipe and emule_download_pipe. A peer holds no pipe while the
// factory gives none.
emule_upload_pipe* make_upload_pipe(emule_peer* peer);
emule_download_pipe* make_download_pipe(emule_peer* peer);

// The ways to reach a low-id client that go through the NAT-traversal
// client, the server link or the Kad node. Each gives nothing ("not
// reachable this way") until that part of the kernel provides it.
// A connection to the client made by the NAT-traversal client (referenced
// for the caller), or null.
IP2pConnection* open_nat_traversal_connection(emule_p2p_peer& peer);
// Asks the logged-on server to have the client call back; true when the
// request went out.
bool send_server_callback_request(emule_p2p_peer& peer);
// Asks the client's Kad buddy to have it call back for the file; true when
// the request went out.
bool send_buddy_callback_request(emule_p2p_peer& peer, const kademlia_uint128& file_hash, std::uint16_t local_tcp_port);

class emule_peer : public resource, public emule_p2p_peer {
public:
    static constexpr std::uint8_t tag_buddy_id = 0xF7;

    // The connect modes that a connect records: direct (or through the
    // transfer layer), server callback, Kad-buddy callback, relayed
    // callback.
    static constexpr std::uint8_t mode_direct = 0;
    static constexpr std::uint8_t mode_server_callback = 1;
    static constexpr std::uint8_t mode_buddy_callback = 2;
    static constexpr std::uint8_t mode_relay_callback = 3;

    // The source type of peers made by the connection manager.
    static constexpr std::uint32_t source_connection_manager = 3;

    // The client kinds read from the user hash, and the client families
    // that key the per-family byte counters.
    static constexpr std::uint32_t client_kind_emule = 0;
    static constexpr std::uint32_t client_kind_mldonkey = 10;
    static constexpr std::uint32_t client_kind_52 = 52;
    static constexpr std::uint32_t client_kind_other = 54;
    static constexpr std::uint32_t family_tobrin = 1;
    static constexpr std::uint32_t family_own = 2;
    static constexpr std::uint32_t family_other = 3;

    // The value of the NAT-traversal tag 0xEE of a client that traverses
    // NATs.
    static constexpr std::uint32_t nat_traversal_mark = 0x1489E90C;

    // An outgoing peer known by client id and TCP port: its IPv4 address is
    // the client id. `task` is the task it joins (not owned; may be null);
    // `source_type` says where it came from.
    emule_peer(std::uint32_t client_id, std::uint16_t port, emule_task* task, std::uint32_t source_type);
    // An accepted peer: address and port come from the connection's remote
    // address, and the handler takes the connection (raising on_connected).
    emule_peer(IP2pConnection* connection, emule_task* task, std::uint32_t source_type);
    ~emule_peer() override;
    emule_peer(const emule_peer&) = delete;
    emule_peer& operator=(const emule_peer&) = delete;

    // The environment that the protocol handlers of peers made from now on
    // get (the local identity, the logged-on server, the registry); it must
    // outlive those handlers. Null (the default): one that forwards every
    // call to the peer registry of the moment, and does nothing while there
    // is none.
    static void set_handler_environment(emule_p2p_environment* environment);
    static emule_p2p_environment* get_handler_environment();

    // Posts the deletion of this peer to the kernel thread; it is deleted on
    // a later turn of the loop. Calling it again before then does nothing.
    // Without a kernel sink the peer is deleted at once.
    void delete_later();
    bool is_deletion_posted() const { return _deletion_posted; }
    // The sink that delete_later posts to in place of the kernel's global
    // sink; null restores the global one.
    static void set_deletion_sink(thread_delegate_call* sink);

    // emule_p2p_peer
    std::uint32_t get_client_id() const override { return _client_id; }
    void set_client_id(std::uint32_t client_id) override { _client_id = client_id; }
    const kademlia_uint128& get_user_hash() const override { return _user_hash; }
    void set_user_hash(const kademlia_uint128& user_hash) override { _user_hash = user_hash; }
    std::uint32_t get_ip() const override { return _ip; }
    void set_ip(std::uint32_t ip) override { _ip = ip; }
    std::uint16_t get_port() const override { return _port; }
    void set_port(std::uint16_t port) override {
        if (port != 0) _port = port;
    }
    void set_server_ip(std::uint32_t ip) override { _server_ip = ip; }
    void set_server_port(std::uint16_t port) override { _server_port = port; }
    const emule_tag_list& get_tags() const override { return _tags; }
    void set_tag(const emule_tag& tag) override { _tags.set(tag); }
    bool is_same_lan() const override { return _same_lan; }
    // The task itself when it gives the peer protocol its file face; null
    // otherwise.
    emule_p2p_file* get_file() override;
    // Passed on to the download pipe when there is one.
    void set_peer_parts(const std::vector<bool>& parts) override;

    std::uint32_t get_server_ip() const { return _server_ip; }
    std::uint16_t get_server_port() const { return _server_port; }

    // Set by the task side: 0 to 4.
    std::uint32_t get_state() const { return _state; }
    void set_state(std::uint32_t state) { _state = state; }
    std::uint32_t get_source_type() const { return _source_type; }
    void set_source_type(std::uint32_t source_type) { _source_type = source_type; }
    // The rank the client last reported.
    std::uint32_t get_queue_rank() const { return _queue_rank; }
    void set_queue_rank(std::uint32_t rank) { _queue_rank = rank; }
    // The AICH root the client announced for the task's file (20 bytes; all
    // zero when none, or after it left a recovery request unanswered).
    const std::string& get_aich_root() const { return _aich_root; }
    void set_aich_root(const std::string& root) { _aich_root = root; }
    // The index in the task's host resource table; -1 until assigned.
    int get_resource_index() const { return _resource_index; }
    void set_resource_index(int index) { _resource_index = index; }
    // The tick at which the task last asked the client for its file.
    std::uint32_t get_last_asked_tick() const { return _last_asked_tick; }
    void set_last_asked_tick(std::uint32_t tick) { _last_asked_tick = tick; }
    // The origin-2 mark: the peer takes the task's priority speed limit.
    bool has_origin_mark() const { return _origin_mark; }
    void set_origin_mark(bool on);
    // The anti-leech slots the peer holds; the destructor gives them back.
    bool has_primary_slot() const { return _primary_slot; }
    bool has_secondary_slot() const { return _secondary_slot; }
    void set_primary_slot(bool held) { _primary_slot = held; }
    void set_secondary_slot(bool held) { _secondary_slot = held; }
    // The challenge of the last secure-identification state sent to the
    // client, kept for the signature check.
    std::uint32_t get_secident_challenge() const { return _secident_challenge; }
    void set_secident_challenge(std::uint32_t challenge) { _secident_challenge = challenge; }
    // The challenge the peer asked us to sign, kept while its public key is
    // not known yet; 0 when none waits.
    std::uint32_t get_pending_ident_challenge() const { return _pending_ident_challenge; }
    void set_pending_ident_challenge(std::uint32_t challenge) { _pending_ident_challenge = challenge; }
    // Both anti-leech slots are held.
    bool has_full_priority() const { return _primary_slot && _secondary_slot; }

    emule_task* get_task() const { return _task; }
    // Attaches the peer to `task` (null: none): the handler's listener
    // becomes the task's event publisher, the socket takes the task's speed
    // limit, the upload pipe drops its pending requests, and both pipes take
    // the task's data-window offset.
    void set_task(emule_task* task);
    emule_p2p_tcp_handler* get_handler() const { return _handler_ptr; }
    emule_upload_pipe* get_upload_pipe() const { return _upload_pipe_ptr; }
    // Null until get_data_pipe made one, and after close_data_pipe.
    emule_download_pipe* get_download_pipe() const { return _download_pipe_ptr; }
    // The host connection of an accepted peer (not owned); null otherwise.
    IP2pConnection* get_connection() const { return _connection; }
    // The CResource, made on the first call (not referenced for the caller).
    IResource* get_resource_object();

    // The download pipe, made now when there is none (no handing to the
    // task); null when the factory gives none.
    emule_download_pipe* ensure_download_pipe();

    // Sets the obfuscation flag of the socket from the client's hello tags:
    // on when it supports obfuscation and requires or requests it, off when
    // it does not support it; nothing without a socket or a user hash.
    void decide_obfuscation();

    // Records that the peer waits for the client to connect back in `mode`
    // (1 server, 2 Kad buddy, 3 relay).
    void wait_for_callback(std::uint8_t mode);

    // resource
    IDataPipe* get_data_pipe() override;
    void close_data_pipe(IDataPipe* pipe) override;
    std::uint32_t get_value_3() override { return 1; }
    std::uint32_t get_value_4() override { return 400; }
    std::uint32_t get_kind() override;
    std::string get_address_text() override;
    std::string get_url() override;
    bool get_flag_8() override { return false; }
    bool get_flag_9() override { return false; }
    std::int32_t get_value_10() override { return -1; }
    std::int32_t get_value_11() override { return -1; }
    std::uint32_t get_timeout() override;
    std::int32_t get_value_13() override { return -1; }
    void mark() override { _marked = true; }
    bool is_marked() override { return _marked; }
    bool get_flag_16() override { return false; }
    std::uint32_t next_sequence() override { return ++_sequence; }
    void get_values_18(std::uint64_t& first, std::uint64_t& second) override {
        first = 0;
        second = 0;
    }
    HRESULT get_resource(const IID& iid, void** out) override;

    // Hello-tag accessors; a missing tag or one of another type gives the
    // default.
    std::string get_nick() const;
    std::string get_buddy_id() const;
    std::uint32_t get_buddy_ip() const;
    std::uint16_t get_buddy_port() const;
    std::uint16_t get_udp_port() const;
    std::uint16_t get_kad_port() const;
    std::uint32_t get_aich_version() const;
    std::uint32_t get_udp_version() const;
    std::uint32_t get_secure_ident_version() const;
    std::uint32_t get_source_exchange_version() const;
    bool requires_obfuscation() const;
    bool requests_obfuscation() const;
    bool supports_obfuscation() const;
    std::uint32_t get_kad_version() const;
    std::uint32_t get_emule_version() const;
    // The mod text: a string tag 0x55, or "mode ver=N" for a u32 one.
    std::string get_mod_version() const;
    bool supports_nat_traversal() const { return supports_nat_traversal(*this); }
    // The same rules for any peer record. NAT traversal: an integer tag
    // 0xEE equal to nat_traversal_mark, or no tag 0xEE and an eMule user
    // hash.
    static bool supports_nat_traversal(const emule_p2p_peer& peer);
    static std::string buddy_id_of(const emule_p2p_peer& peer);
    static std::uint32_t buddy_ip_of(const emule_p2p_peer& peer);
    static std::uint16_t buddy_port_of(const emule_p2p_peer& peer);
    // Records on `peer` (when it is an emule_peer) that it waits for a
    // callback in `mode`.
    static void wait_for_callback(emule_p2p_peer& peer, std::uint8_t mode);

    // Setters of hello tags.
    void set_nick(const std::string& nick);
    void set_buddy_id(const std::string& buddy_id);
    void set_buddy_ip(std::uint32_t ip);
    void set_buddy_port(std::uint16_t port);
    // The Kad UDP port (high half of 0xF9), keeping the eMule UDP port.
    void set_kad_port(std::uint16_t port);
    void set_transfer_peer_id(const std::string& peer_id);
    // Bits 0, 1, 2 (supported, requested, required) set bits 7, 8, 9 of
    // 0xFE; an 0xFE tag that is not u32 is left alone.
    void set_obfuscation_flags(std::uint8_t flags);

    // 0 eMule, 10, 52, 54 (other) from the user hash.
    std::uint32_t get_client_kind() const;
    // 2 own family (transfer peer id or "qv build"), 1 "tobrin", 3 other.
    std::uint32_t get_client_family() const;
    // The 16 hash bytes; empty while the hash is all zero.
    std::string get_user_hash_string() const;

private:
    void init(IP2pConnection* connection, emule_task* task);
    // The pipe operations of the destructor, close_data_pipe and set_task.
    void withdraw_from_dispatcher();
    void destroy_download_pipe();
    void remove_upload_pipe_from_choke_service();
    void destroy_upload_pipe();
    // The download pipe's IDataPipe face, referenced for the caller; null
    // without a pipe.
    IDataPipe* query_download_pipe_face();
    void pipes_take_task(emule_task* task);
    bool is_upload_pipe_idle() const;
    std::uint32_t get_misc_options_1() const { return get_tag_u32(tag_misc_options_1); }
    std::uint32_t get_misc_options_2() const { return get_tag_u32(tag_misc_options_2); }
    void apply_speed_limit();

    std::uint32_t _client_id;
    kademlia_uint128 _user_hash;
    std::uint32_t _ip;
    std::uint16_t _port;
    std::uint32_t _server_ip = 0;
    std::uint16_t _server_port = 0;
    std::uint32_t _state = 0;
    std::uint32_t _source_type;
    std::uint32_t _queue_rank = 0;
    std::string _aich_root;
    std::uint32_t _sequence = 0;
    bool _same_lan = false;
    bool _marked = false;
    std::string _url;
    int _resource_index = -1;
    bool _primary_slot = false;
    bool _secondary_slot = false;
    emule_tag_list _tags{emule_tag_list::count_u32};
    emule_task* _task = nullptr;
    emule_p2p_tcp_handler* _handler_ptr = nullptr;
    emule_upload_pipe* _upload_pipe_ptr = nullptr;
    emule_download_pipe* _download_pipe_ptr = nullptr;
    IP2pConnection* _connection = nullptr;
    IResource* _resource_object_ptr = nullptr;
    bool _origin_mark = false;
    std::uint32_t _last_asked_tick = 0;
    bool _deletion_posted = false;
    std::uint32_t _secident_challenge = 0;
    std::uint32_t _pending_ident_challenge = 0;
};
