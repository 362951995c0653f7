// emule_connection_manager: owns the peers that are not part of a task yet:
// connections that other clients opened to us (handed over by the
// transfer layer through the acceptor) and connections that we open on
// request of a server or a relay (callbacks). They wait in the placeholder
// task (emule_empty_task) until their first file request names a file; then
// the manager moves them into that file's task, or has the upload manager
// start sharing the file and moves them into the upload-only task.
//
// Identity rules when a newcomer meets a known peer (same user hash, address
// or client id): a known peer whose connection is up keeps its place and the
// newcomer is removed; one whose connection is down is replaced. Two guards
// keep a newcomer from taking another client's place: a hello that claims a
// high id other than the connection's own address is taken as that address,
// and a known peer that proved its user hash by secure identification is
// never dropped for a newcomer (the newcomer is removed).
//
// What it does to peers and asks of the kernel goes through
// connection_manager_ops. Peers are never deleted inside their own
// callbacks: remove_peer posts the deletion.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_p2p_listener.h"
#include "kp_common/common/singleton.h"
#include "task/emule_peer_registry.h"

class CP2pAcceptor;
class emule_empty_task;
class emule_task;
struct IP2pConnection;

// The details of a connection the kernel opens on request (a server
// callback request or a relayed connect request).
struct outgoing_peer_request {
    std::uint32_t client_id = 0;
    std::uint16_t port = 0;
    std::uint8_t obfuscation_flags = 0;
    // 16 bytes when known, else ignored.
    std::string user_hash;
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
};

// What the connection manager does to peers and asks of the kernel. The
// peer facts of peer_registry_ops come with it.
class connection_manager_ops : public peer_registry_ops {
public:
    // A new peer over an accepted connection, attached to `placeholder`,
    // source type 3, its download pipe made and opened; null when none can
    // be made.
    virtual emule_p2p_peer* make_incoming_peer(IP2pConnection* connection, emule_task* placeholder) = 0;
    // A new peer for an outgoing connection, attached to `placeholder`,
    // source type 3, with the request's details; its download pipe made and
    // opened, which connects it.
    virtual emule_p2p_peer* make_outgoing_peer(const outgoing_peer_request& request, emule_task* placeholder) = 0;
    // Starts the connection of an outgoing peer (after the manager listens).
    virtual void connect(emule_p2p_peer* peer) = 0;
    // The listener of the peer's protocol handler; null: none.
    virtual void set_listener(emule_p2p_peer* peer, emule_p2p_listener* listener) = 0;
    // Attaches the peer to a task.
    virtual void set_task(emule_p2p_peer* peer, emule_task* task) = 0;
    virtual std::uint32_t get_state(emule_p2p_peer* peer) = 0;
    virtual void set_state(emule_p2p_peer* peer, std::uint32_t state) = 0;
    virtual void set_source_type(emule_p2p_peer* peer, std::uint32_t type) = 0;
    virtual void send_hello(emule_p2p_peer* peer) = 0;
    virtual void send_file_not_found(emule_p2p_peer* peer, const std::string& file_hash) = 0;
    virtual void close_socket(emule_p2p_peer* peer) = 0;
    // Closes the data reader of the peer's upload pipe.
    virtual void close_upload_reader(emule_p2p_peer* peer) = 0;
    // The peer's upload pipe stops waiting.
    virtual void stop_upload_waiting(emule_p2p_peer* peer) = 0;
    // Copies the part ranges known of `from` into the download pipe of `to`.
    virtual void copy_peer_ranges(emule_p2p_peer* from, emule_p2p_peer* to) = 0;
    // Posts the deletion of the peer to the kernel's sink.
    virtual void delete_later(emule_p2p_peer* peer) = 0;

    // The upload manager: the file is shared, it has an upload task for it,
    // and it makes one (true when made).
    virtual bool is_file_shared(const std::string& file_hash) = 0;
    virtual bool has_upload_task(const std::string& file_hash) = 0;
    virtual bool create_upload_task(const std::string& file_hash) = 0;
};

class emule_connection_manager : public singleton2<emule_connection_manager>, public emule_p2p_null_listener {
public:
    // The source type of the peers the manager makes, and of a callback
    // connection that joins the task of the peer it answers.
    static constexpr std::uint32_t source_type_connection = 3;
    static constexpr std::uint32_t source_type_callback = 7;
    // Peer states the manager sets.
    static constexpr std::uint32_t state_hello_done = 1;
    static constexpr std::uint32_t state_transferring = 3;

    // The process-wide manager (not the null listener's instance).
    using singleton2<emule_connection_manager>::instance;

    emule_connection_manager();
    ~emule_connection_manager() override;
    emule_connection_manager(const emule_connection_manager&) = delete;
    emule_connection_manager& operator=(const emule_connection_manager&) = delete;

    // The ops (not owned); also given to the peer registry. At first the
    // ops over the kernel's own peers and tasks; null: no peer is made.
    void set_ops(connection_manager_ops* ops);
    connection_manager_ops* get_ops() const { return _ops; }

    // Makes the placeholder task and registers the acceptor with the
    // transfer layer (when the host has one). Answers false; the kernel's
    // start does not look at the answer.
    bool start();
    // Removes every peer of both lists, deletes the placeholder task and
    // unregisters the acceptor.
    void stop();
    bool is_started() const { return _started; }

    // An accepted connection (while started): a new peer in the placeholder
    // task that this manager listens to.
    void add_incoming_peer(IP2pConnection* connection);
    // A connection we open for a server callback or a relayed request
    // (while started).
    void connect_peer(const outgoing_peer_request& request);

    // The mapped port when the transfer layer reports a mapped address,
    // else its listen port.
    static std::uint16_t get_public_port();

    // Re-attaches the peer to the placeholder task, stops listening to it,
    // closes its socket and its upload reader, takes it out of both lists
    // and posts its deletion. A peer already removed is left alone.
    void remove_peer(emule_p2p_peer* peer);
    // Forgets the peer without touching it (it is being destroyed).
    void forget_peer(emule_p2p_peer* peer);

    emule_empty_task* get_empty_task() const { return _empty_task_ptr.get(); }
    CP2pAcceptor* get_acceptor() const { return _acceptor_ptr; }
    const std::vector<emule_p2p_peer*>& get_incoming_peers() const { return _incoming; }
    const std::vector<emule_p2p_peer*>& get_outgoing_peers() const { return _outgoing; }

    // emule_p2p_listener, for peers in the placeholder task.
    void on_connected(emule_p2p_peer* peer) override;
    void on_closed(emule_p2p_peer* peer) override;
    void on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string& text) override;
    // A secure-identification request or key of a peer that has not named
    // its file yet: the upload logic answers, as for the peers of a task.
    void on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) override;
    void on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) override;
    void on_hello(emule_p2p_peer* peer) override;
    void on_upload_accepted(emule_p2p_peer* peer) override;
    void on_file_requested(emule_p2p_peer* peer, const std::string& file_hash) override;

private:
    // The peer answers our callback request of `waiting`.
    void hand_over(emule_p2p_peer* peer, emule_p2p_peer* waiting);
    // True when the peer may join a task as far as its user hash goes; may
    // drop the known peer of that hash or remove the newcomer.
    bool same_user_check(emule_p2p_peer* peer);
    // Drops a known peer from its task through the task's publisher.
    void drop_from_task(emule_p2p_peer* known);
    // The newcomer joins `task`.
    void join_task(emule_p2p_peer* peer, emule_task* task);
    void leave_lists(emule_p2p_peer* peer);
    bool is_listed(emule_p2p_peer* peer) const;
    bool is_outgoing(emule_p2p_peer* peer) const;
    bool is_removed(emule_p2p_peer* peer) const;

    connection_manager_ops* _ops = nullptr;
    bool _started = false;
    std::unique_ptr<emule_empty_task> _empty_task_ptr;
    CP2pAcceptor* _acceptor_ptr = nullptr;
    std::vector<emule_p2p_peer*> _incoming;
    std::vector<emule_p2p_peer*> _outgoing;
    // Peers whose deletion is posted; forgotten when they are destroyed.
    std::vector<emule_p2p_peer*> _removed;
};
