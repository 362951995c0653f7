// emule_peer_registry: the kernel-wide index of peers. Any part of the kernel
// finds a peer here across all running tasks: by user hash, by client id, by
// address, by UDP endpoint, and among the peers that wait for a callback. It
// also remembers which other files a peer offers (A4AF), so that a peer that
// one task no longer needs can be handed to another task that wants it.
//
// The registry is the kernel environment of every peer protocol handler:
// when a handler goes (its peer is being destroyed) the registry, and the
// connection manager through it, forget every entry of that peer, so no
// stale pointer is ever handed out for a new peer that reuses the address.
//
// What the registry reads of peers and tasks goes through peer_registry_ops,
// so that it runs the same over the kernel's peers and over plain records.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emule/emule_p2p_environment.h"
#include "kp_common/common/singleton.h"

class emule_p2p_listener;
class emule_p2p_peer;
class emule_task;

// What the registry asks of the kernel's peers and tasks.
class peer_registry_ops {
public:
    virtual ~peer_registry_ops() = default;

    // The task the peer is attached to; null without one.
    virtual emule_task* get_task(emule_p2p_peer* peer) = 0;
    // The eD2k server the client is logged on to.
    virtual std::uint32_t get_server_ip(emule_p2p_peer* peer) = 0;
    virtual std::uint16_t get_server_port(emule_p2p_peer* peer) = 0;
    // The peer's connection is up.
    virtual bool is_connected(emule_p2p_peer* peer) = 0;
    // The peer proved its user hash by secure identification.
    virtual bool is_identified(emule_p2p_peer* peer) = 0;
    // The source type the peer was made with.
    virtual std::uint32_t get_source_type(emule_p2p_peer* peer) = 0;
    // The peers of a task, in source-list order.
    virtual void get_task_peers(emule_task* task, std::vector<emule_p2p_peer*>& out) = 0;
    // The task's event publisher; null without one.
    virtual emule_p2p_listener* get_task_publisher(emule_task* task) = 0;
};

class emule_peer_registry : public singleton2<emule_peer_registry>, public emule_p2p_environment {
public:
    // Connection modes of a peer that waits for an incoming connection.
    enum waiting_mode : std::uint8_t {
        mode_server_callback = 1,
        mode_kad_callback = 2,
        mode_relay_callback = 3,
    };

    emule_peer_registry() = default;
    ~emule_peer_registry() override = default;
    emule_peer_registry(const emule_peer_registry&) = delete;
    emule_peer_registry& operator=(const emule_peer_registry&) = delete;

    // The ops the registry reads peers and tasks through (not owned); null:
    // every lookup finds nothing.
    void set_ops(peer_registry_ops* ops) { _ops = ops; }
    peer_registry_ops* get_ops() const { return _ops; }

    // The address key of a peer: the client id in the low 32 bits, the TCP
    // port in the next 16.
    static std::uint64_t address_key(std::uint32_t client_id, std::uint16_t port);
    static std::uint64_t address_key(const emule_p2p_peer* peer);
    // Its 16-byte form: the 8 bytes of the key, little-endian, then 8 zero
    // bytes.
    static std::string address_key16(std::uint64_t key);
    // The key under which a task's source list stores the peer: its user
    // hash, or the 16-byte address key while the hash is all zero.
    static std::string list_key(const emule_p2p_peer* peer);

    // The peer waits for an incoming connection in `mode`.
    void add_peer(emule_p2p_peer* peer, std::uint8_t mode);
    // Takes the peer out of every waiting set and erases its A4AF entry.
    void remove_peer(emule_p2p_peer* peer);
    bool is_waiting(emule_p2p_peer* peer) const;

    // The first waiting peer, over the modes in ascending order, that the new
    // peer answers: mode 1 same client id, server IPv4 and server port; mode
    // 2 same client id, buddy id and buddy IPv4; mode 3 same user hash (not
    // all zero). Never `peer` itself.
    emule_p2p_peer* find_waiting_peer(emule_p2p_peer* peer);

    // The peer stored under the 16-byte key in any task, in task-list order;
    // null for an empty key.
    emule_p2p_peer* find_peer_by_user_hash(const std::string& key16);
    // The first peer of any task with that client id.
    emule_p2p_peer* find_peer_by_client_id(std::uint32_t client_id);
    // By the user hash when it is not empty, else by the 16-byte address
    // key; when that finds nothing and the client id is a high id, by the
    // client id.
    emule_p2p_peer* find_peer(std::uint64_t address_key, const std::string& user_hash, std::uint32_t client_id);
    // A peer of any task at that IPv4 whose eMule UDP port or Kad UDP port
    // is `port`.
    emule_p2p_peer* find_peer_by_udp_endpoint(std::uint32_t ip, std::uint16_t port);

    // The peer is also a source of the file `file_hash` (16 bytes).
    void record_other_source(emule_p2p_peer* peer, const std::string& file_hash);
    // The other files recorded for the peer, in the order they came.
    std::vector<std::string> get_other_sources(emule_p2p_peer* peer) const;

    // A task no longer needs the peer: it is offered to every other running
    // download task whose file it offers. At the first such task the peer is
    // dropped from its own task (on_peer_removed on its publisher) and its
    // A4AF entry erased; each such task's publisher then hears the peer as
    // a queued source. True when any task took it.
    bool offer_to_other_tasks(emule_p2p_peer* peer, const std::string& file_hash);

    // emule_p2p_environment. The local identity is the one set here, else
    // the lifecycle object's local peer; the logged-on server is the one set
    // here, else the one the server link is logged in to.
    const emule_p2p_peer* get_local_peer() override;
    bool get_logged_on_server(std::uint32_t& ip, std::uint16_t& port) override;
    // The peer of `handler` is being destroyed: all its entries go, and the
    // connection manager forgets it.
    void on_handler_gone(emule_p2p_tcp_handler* handler) override;
    // A callback asks us to connect to (IPv4, port): the connection
    // manager makes the peer, with no obfuscation flags, user hash or
    // server.
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port) override;

    void set_local_peer(const emule_p2p_peer* peer) { _local_peer = peer; }
    void set_logged_on_server(std::uint32_t ip, std::uint16_t port) {
        _server_ip = ip;
        _server_port = port;
    }

    // Forgets every entry of `peer` (the handler's going, or a test).
    void forget_peer(emule_p2p_peer* peer);

private:
    // Every peer of every running task, in task-list order.
    std::vector<emule_p2p_peer*> all_task_peers();

    peer_registry_ops* _ops = nullptr;
    std::map<emule_p2p_peer*, std::vector<std::string>> _other_sources;
    // In the order the peers started waiting.
    std::map<std::uint8_t, std::vector<emule_p2p_peer*>> _waiting;
    const emule_p2p_peer* _local_peer = nullptr;
    std::uint32_t _server_ip = 0;
    std::uint16_t _server_port = 0;
};
