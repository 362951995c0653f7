/*
 * Takes a connection from its opening to the moment it joins a real task or is removed. A new peer
 * is put in _incoming or _outgoing with the manager as its listener, and its hello, upload accept
 * or file request then decides where it goes. The event handlers ignore a peer that is in neither
 * list, while _removed remembers peers whose deletion is posted, so that a second removal does
 * nothing. start must come before the first connection, because it makes the placeholder task the
 * peers hang on; stop empties the lists before it deletes that task.
 */
#include "task/emule_connection_manager.h"

#include <algorithm>
#include <optional>

#include "emule/client_credit_list.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_socket_wrapper.h"
#include "plugin/p2p_transfer_layer.h"
#include "task/emule_download_pipe.h"
#include "task/emule_empty_task.h"
#include "task/emule_event_publisher.h"
#include "task/emule_source_list.h"
#include "task/emule_task.h"
#include "task/emule_task_list.h"
#include "task/emule_upload_logic.h"
#include "task/emule_upload_manager.h"
#include "task/emule_upload_pipe.h"
#include "task/p2p_acceptor.h"

namespace {

// Peer-link errors after which the manager closes the peer's socket.
constexpr std::uint32_t error_bad_packet = 90005;
constexpr std::uint32_t error_90006 = 90006;

// Erases every occurrence; a peer that is not in the vector leaves it unchanged, so callers need
// not test membership first.
void erase_from(std::vector<emule_p2p_peer*>& peers, emule_p2p_peer* peer) {
    peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
}

bool contains(const std::vector<emule_p2p_peer*>& peers, emule_p2p_peer* peer) {
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// A zero hash gives an empty text, so peers without a user hash do not hand the registry one
// common key.
std::string user_hash_text(const emule_p2p_peer* peer) {
    return peer->get_user_hash().is_zero() ? std::string() : peer->get_user_hash().to_string();
}

// An unchecked downcast: the peer must really be an emule_peer, as the ones made by
// make_incoming_peer and make_outgoing_peer are.
emule_peer* full(emule_p2p_peer* peer) { return static_cast<emule_peer*>(peer); }

// Null for a null peer, else what get_handler gives, so callers have one pointer to test.
emule_p2p_tcp_handler* handler_of(emule_p2p_peer* peer) {
    return peer != nullptr ? full(peer)->get_handler() : nullptr;
}

// The connection manager's ops over the kernel's own peers and tasks.
class kernel_connection_ops : public connection_manager_ops {
public:
    emule_task* get_task(emule_p2p_peer* peer) override { return full(peer)->get_task(); }
    std::uint32_t get_server_ip(emule_p2p_peer* peer) override { return full(peer)->get_server_ip(); }
    std::uint16_t get_server_port(emule_p2p_peer* peer) override { return full(peer)->get_server_port(); }
    // A peer without a handler or a socket counts as not connected, which makes it a candidate for
    // replacement in on_file_requested, hand_over and same_user_check.
    bool is_connected(emule_p2p_peer* peer) override {
        emule_p2p_tcp_handler* handler = handler_of(peer);
        return handler != nullptr && handler->socket() != nullptr && handler->socket()->is_connected();
    }
    // The credit record of the user hash says its signature verified.
    bool is_identified(emule_p2p_peer* peer) override {
        // The credit record is looked up by user hash, so a peer without one cannot count as
        // identified.
        if (peer->get_user_hash().is_zero()) return false;
        const std::optional<client_credit> credit = client_credit_list::instance()->find(peer->get_user_hash());
        return credit && credit->ident_state == credit_ident_state::verified;
    }
    std::uint32_t get_source_type(emule_p2p_peer* peer) override { return full(peer)->get_source_type(); }
    void get_task_peers(emule_task* task, std::vector<emule_p2p_peer*>& out) override {
        // Cleared before the checks, so a null task or one without a source list gives an empty
        // result and not the caller's old content.
        out.clear();
        emule_source_list* list = task != nullptr ? task->get_source_list() : nullptr;
        if (list == nullptr) return;
        // A second vector is needed because a vector of emule_peer pointers does not convert to
        // one of base pointers; assign converts them one by one.
        std::vector<emule_peer*> peers;
        list->get_peers(peers);
        out.assign(peers.begin(), peers.end());
    }
    emule_p2p_listener* get_task_publisher(emule_task* task) override {
        return task != nullptr ? task->get_event_publisher() : nullptr;
    }

    // The download pipe is opened here, before the manager listens; for an outgoing peer that step
    // waits for connect.
    emule_p2p_peer* make_incoming_peer(IP2pConnection* connection, emule_task* placeholder) override {
        auto* peer = new emule_peer(connection, placeholder, emule_connection_manager::source_type_connection);
        open_download_pipe(peer);
        return peer;
    }
    // Only builds the peer. connect_peer sets the listener and then calls connect, so events
    // raised while connecting find the manager listening.
    emule_p2p_peer* make_outgoing_peer(const outgoing_peer_request& request, emule_task* placeholder) override {
        auto* peer = new emule_peer(request.client_id, request.port, placeholder,
                                    emule_connection_manager::source_type_connection);
        peer->set_server_ip(request.server_ip);
        peer->set_server_port(request.server_port);
        peer->set_obfuscation_flags(request.obfuscation_flags);
        peer->set_client_id(request.client_id);
        // Raw bytes of exactly the hash size are taken. An empty string, or the same hash as 32
        // characters of hex text, leaves the user hash unset.
        if (request.user_hash.size() == kademlia_uint128::size) {
            kademlia_uint128 hash;
            hash.assign_string(request.user_hash);
            peer->set_user_hash(hash);
        }
        return peer;
    }
    // Opening the download pipe connects the peer.
    void connect(emule_p2p_peer* peer) override { open_download_pipe(full(peer)); }
    void set_listener(emule_p2p_peer* peer, emule_p2p_listener* listener) override {
        if (emule_p2p_tcp_handler* handler = handler_of(peer)) handler->set_listener(listener);
    }
    void set_task(emule_p2p_peer* peer, emule_task* task) override { full(peer)->set_task(task); }
    std::uint32_t get_state(emule_p2p_peer* peer) override { return full(peer)->get_state(); }
    void set_state(emule_p2p_peer* peer, std::uint32_t state) override { full(peer)->set_state(state); }
    void set_source_type(emule_p2p_peer* peer, std::uint32_t type) override { full(peer)->set_source_type(type); }
    void send_hello(emule_p2p_peer* peer) override {
        if (emule_p2p_tcp_handler* handler = handler_of(peer)) handler->send_hello();
    }
    void send_file_not_found(emule_p2p_peer* peer, const std::string& file_hash) override {
        emule_p2p_tcp_handler* handler = handler_of(peer);
        if (handler == nullptr) return;
        kademlia_uint128 hash;
        hash.assign_string(file_hash);
        handler->send_file_not_found(hash);
    }
    void close_socket(emule_p2p_peer* peer) override {
        emule_p2p_tcp_handler* handler = handler_of(peer);
        if (handler != nullptr && handler->socket() != nullptr) handler->socket()->close();
    }
    // Its pending reads end with its requests.
    void close_upload_reader(emule_p2p_peer* peer) override {
        if (emule_upload_pipe* pipe = full(peer)->get_upload_pipe()) pipe->clear_requests();
    }
    void stop_upload_waiting(emule_p2p_peer* peer) override {
        if (emule_upload_pipe* pipe = full(peer)->get_upload_pipe()) pipe->set_waiting(false);
    }
    // The two pipes are treated differently: that of `from` is only read when it exists, that of
    // `to` is made when absent. Without a pipe on the `from` side nothing is copied.
    void copy_peer_ranges(emule_p2p_peer* from, emule_p2p_peer* to) override {
        emule_download_pipe* known = full(from)->get_download_pipe();
        emule_download_pipe* pipe = full(to)->ensure_download_pipe();
        if (known != nullptr && pipe != nullptr) pipe->set_peer_ranges(known->get_peer_ranges());
    }
    void delete_later(emule_p2p_peer* peer) override { full(peer)->delete_later(); }

    // When existing() gives no upload manager, this and the next two methods answer false, and a
    // request for a file without a task then ends as file not found.
    bool is_file_shared(const std::string& file_hash) override {
        emule_upload_manager* manager = emule_upload_manager::existing();
        return manager != nullptr && manager->is_file_shared(file_hash);
    }
    bool has_upload_task(const std::string& file_hash) override {
        emule_upload_manager* manager = emule_upload_manager::existing();
        return manager != nullptr && manager->get_upload_task(file_hash) != nullptr;
    }
    bool create_upload_task(const std::string& file_hash) override {
        emule_upload_manager* manager = emule_upload_manager::existing();
        return manager != nullptr && manager->create_upload_task(file_hash);
    }

private:
    static void open_download_pipe(emule_peer* peer) {
        if (emule_download_pipe* pipe = peer->ensure_download_pipe()) pipe->open_connection(false);
    }
};

kernel_connection_ops g_kernel_ops;

}  // namespace

// The registry gets the same ops as the manager, so that both judge a peer by the same facts;
// set_ops keeps the pair in step.
emule_connection_manager::emule_connection_manager() : _ops(&g_kernel_ops) {
    emule_peer_registry::instance()->set_ops(_ops);
}

emule_connection_manager::~emule_connection_manager() { stop(); }

// Peers already in the lists stay there and are handled through the new ops from here on.
void emule_connection_manager::set_ops(connection_manager_ops* ops) {
    _ops = ops;
    emule_peer_registry::instance()->set_ops(ops);
}

bool emule_connection_manager::start() {
    // A second start changes nothing; a new placeholder task would pull the old one away from the
    // peers attached to it.
    if (_started) return false;
    _started = true;
    // Must exist before the acceptor starts, because an accepted connection is attached to it at
    // once.
    _empty_task_ptr = std::make_unique<emule_empty_task>();
    // A raw pointer with a reference count: the reference taken here is given back by Release in
    // stop.
    if (_acceptor_ptr == nullptr) _acceptor_ptr = new CP2pAcceptor(p2p_transfer_layer::service());
    _acceptor_ptr->start(this);
    return false;
}

// The order matters: first the acceptor, so that no connection comes in while the lists are
// emptied, then the peers, and last the placeholder task they were attached to.
void emule_connection_manager::stop() {
    if (_acceptor_ptr != nullptr) {
        _acceptor_ptr->stop();
        _acceptor_ptr->Release();
        _acceptor_ptr = nullptr;
    }
    // A copy, because remove_peer erases from both lists while the loop runs.
    std::vector<emule_p2p_peer*> peers = _incoming;
    peers.insert(peers.end(), _outgoing.begin(), _outgoing.end());
    for (emule_p2p_peer* peer : peers) remove_peer(peer);
    _incoming.clear();
    _outgoing.clear();
    // Peers whose deletion is still posted leave the placeholder before it
    // goes: their destruction must not reach a deleted task.
    if (_ops != nullptr) {
        for (emule_p2p_peer* peer : _removed) _ops->set_task(peer, nullptr);
    }
    _removed.clear();
    _empty_task_ptr.reset();
    _started = false;
}

void emule_connection_manager::add_incoming_peer(IP2pConnection* connection) {
    if (!_started || _ops == nullptr || connection == nullptr) return;
    emule_p2p_peer* peer = _ops->make_incoming_peer(connection, _empty_task_ptr.get());
    if (peer == nullptr) return;
    // Listed before the listener is set: the handlers ignore an unlisted peer, so an event raised
    // in between would be lost.
    _incoming.push_back(peer);
    _ops->set_listener(peer, this);
}

void emule_connection_manager::connect_peer(const outgoing_peer_request& request) {
    if (!_started || _ops == nullptr) return;
    emule_p2p_peer* peer = _ops->make_outgoing_peer(request, _empty_task_ptr.get());
    if (peer == nullptr) return;
    // Listed, then listened to, then connected. With connect any earlier, on_connected could find
    // the peer unlisted and send no hello.
    _outgoing.push_back(peer);
    _ops->set_listener(peer, this);
    _ops->connect(peer);
}

std::uint16_t emule_connection_manager::get_public_port() {
    // The address is fetched only because the call fills both values; the port alone is used.
    std::uint32_t mapped_ip = 0;
    std::uint16_t mapped_port = 0;
    if (get_mapped_address(mapped_ip, mapped_port)) return mapped_port;
    return get_listen_port();
}

void emule_connection_manager::remove_peer(emule_p2p_peer* peer) {
    if (peer == nullptr || _ops == nullptr || is_removed(peer)) return;
    // Recorded before any other step, so that a removal of the same peer started from one of the
    // calls below returns at once.
    _removed.push_back(peer);
    // The listener goes first: closing the socket raises on_closed, which
    // must not come back here.
    _ops->set_listener(peer, nullptr);
    if (_empty_task_ptr != nullptr) _ops->set_task(peer, _empty_task_ptr.get());
    // Attaching to a task sets the listener to the task's publisher.
    _ops->set_listener(peer, nullptr);
    _ops->close_socket(peer);
    _ops->close_upload_reader(peer);
    leave_lists(peer);
    // The deletion is only posted, so callers may go on comparing the pointer, as
    // on_upload_accepted does with is_removed. The peer stays in _removed until forget_peer.
    _ops->delete_later(peer);
}

// Compares addresses only, since the peer may be half destroyed. Clearing _removed matters too: a
// later peer may get the same address, and remove_peer would take it for one already removed.
void emule_connection_manager::forget_peer(emule_p2p_peer* peer) {
    leave_lists(peer);
    erase_from(_removed, peer);
}

void emule_connection_manager::leave_lists(emule_p2p_peer* peer) {
    erase_from(_incoming, peer);
    erase_from(_outgoing, peer);
}

bool emule_connection_manager::is_listed(emule_p2p_peer* peer) const {
    return contains(_incoming, peer) || contains(_outgoing, peer);
}

bool emule_connection_manager::is_outgoing(emule_p2p_peer* peer) const { return contains(_outgoing, peer); }

bool emule_connection_manager::is_removed(emule_p2p_peer* peer) const { return contains(_removed, peer); }

// ---------------------------------------------------------------------------
// Peer events of the placeholder task

void emule_connection_manager::on_connected(emule_p2p_peer* peer) {
    if (_ops != nullptr && is_listed(peer)) _ops->send_hello(peer);
}

void emule_connection_manager::on_closed(emule_p2p_peer* peer) {
    if (is_listed(peer)) remove_peer(peer);
}

void emule_connection_manager::on_error(emule_p2p_peer* peer, std::uint32_t code, const std::string&) {
    if (_ops == nullptr || !is_listed(peer)) return;
    // Only the socket is closed here; the peer is removed when on_closed reports it. Other codes
    // leave the peer as it is.
    if (code == error_bad_packet || code == error_90006) _ops->close_socket(peer);
}

void emule_connection_manager::on_hello(emule_p2p_peer* peer) {
    if (_ops == nullptr || !is_listed(peer)) return;
    // This moves the state off 0, which on_file_requested demands: a file request that comes
    // before the hello is ignored.
    _ops->set_state(peer, state_hello_done);
    // We chose the address of an outgoing peer ourselves, so neither the id check nor the search
    // for a callback concerns it.
    if (is_outgoing(peer)) return;
    // The client called us: a high id is its address. A claim of another
    // address would let it stand for the client at that address.
    if (!peer->is_low_id() && peer->get_client_id() != peer->get_ip()) peer->set_client_id(peer->get_ip());
    if (!peer->is_low_id()) return;
    // A low id calling us may answer one of our callback requests.
    if (emule_p2p_peer* waiting = emule_peer_registry::instance()->find_waiting_peer(peer)) {
        erase_from(_incoming, peer);
        hand_over(peer, waiting);
    }
}

void emule_connection_manager::on_secident_state(emule_p2p_peer* peer, std::uint8_t state, std::uint32_t challenge) {
    if (is_listed(peer)) emule_upload_logic::on_secident_state(dynamic_cast<emule_peer*>(peer), state, challenge);
}

void emule_connection_manager::on_public_key(emule_p2p_peer* peer, const std::uint8_t* key, std::uint32_t length) {
    if (is_listed(peer)) emule_upload_logic::on_public_key(dynamic_cast<emule_peer*>(peer), key, length);
}

void emule_connection_manager::on_upload_accepted(emule_p2p_peer* peer) {
    if (_ops == nullptr || !is_listed(peer)) return;
    _ops->set_state(peer, state_transferring);
    // The newcomer names no file, so the registry is asked for a peer known by the same address
    // key, user hash or client id, and that peer's task supplies the file.
    emule_p2p_peer* found = emule_peer_registry::instance()->find_peer(emule_peer_registry::address_key(peer),
                                                                       user_hash_text(peer), peer->get_client_id());
    emule_task* task = found != nullptr ? _ops->get_task(found) : nullptr;
    const task_file_info* info = task != nullptr ? task->get_file_info() : nullptr;
    if (info == nullptr) {
        // No known peer, no task or no file information: the newcomer stays listed and can still
        // name a file itself.
        _ops->stop_upload_waiting(peer);
        return;
    }
    // The new connection asks for the known peer's file in its stead.
    on_file_requested(peer, info->get_file_hash().to_string());
    // The request may have ended in a removal or without a join, so ranges are copied only when
    // the newcomer now belongs to the same task; they describe that file and no other.
    if (!is_removed(peer) && _ops->get_task(peer) == task) _ops->copy_peer_ranges(found, peer);
}

void emule_connection_manager::on_file_requested(emule_p2p_peer* peer, const std::string& file_hash) {
    if (_ops == nullptr || !is_listed(peer) || _ops->get_state(peer) == 0) return;
    kademlia_uint128 hash;
    hash.assign_string(file_hash);
    emule_task_list* list = emule_task_list::instance();
    // A hash of the wrong length is not looked up and falls into the branch for an unknown file.
    emule_task* task = file_hash.size() == kademlia_uint128::size ? list->find_task(hash) : nullptr;

    if (task == nullptr) {
        // A shared file with no task yet: the upload manager makes its
        // upload-only task, and the request is handled again.
        if (file_hash.size() == kademlia_uint128::size && _ops->is_file_shared(file_hash) &&
            !_ops->has_upload_task(file_hash) && _ops->create_upload_task(file_hash) &&
            list->find_task(hash) != nullptr) {
            // Goes one level deep only: find_task has just found the task, so the nested call does
            // not enter this branch again.
            on_file_requested(peer, file_hash);
            return;
        }
        _ops->send_file_not_found(peer, file_hash);
        remove_peer(peer);
        return;
    }
    if (task->is_stopping()) {
        _ops->send_file_not_found(peer, file_hash);
        remove_peer(peer);
        return;
    }

    // From here the newcomer either joins the task or is removed, and its events no longer concern
    // the manager.
    leave_lists(peer);
    emule_peer_registry* registry = emule_peer_registry::instance();
    emule_p2p_peer* known =
        registry->find_peer(emule_peer_registry::address_key(peer), user_hash_text(peer), peer->get_client_id());
    if (known != nullptr && known != peer) {
        // A known peer keeps its place when it is connected or identified. One that is offline but
        // verified still wins; one that is offline and unverified is dropped.
        if (_ops->is_connected(known) || _ops->is_identified(known)) {
            remove_peer(peer);
            return;
        }
        drop_from_task(known);
    }
    // A second search, by user hash alone: the first one returns a single peer, and another may
    // hold the same hash under another address.
    if (same_user_check(peer)) join_task(peer, task);
}

// ---------------------------------------------------------------------------
// Hand-over, same-user check

void emule_connection_manager::hand_over(emule_p2p_peer* peer, emule_p2p_peer* waiting) {
    if (_ops->is_connected(waiting)) {
        remove_peer(peer);
        return;
    }
    // Read before the drop, after which `waiting` may no longer belong to the task.
    emule_task* task = _ops->get_task(waiting);
    drop_from_task(waiting);
    if (task == nullptr || !same_user_check(peer)) return;
    // Set before the join, because the download logic reads the source type while on_peer_added
    // replays the connection events.
    _ops->set_source_type(peer, source_type_callback);
    join_task(peer, task);
}

// On false the newcomer has already been removed and the caller just returns. A newcomer without a
// user hash passes, as there is nothing to compare.
bool emule_connection_manager::same_user_check(emule_p2p_peer* peer) {
    if (peer->get_user_hash().is_zero()) return true;
    emule_p2p_peer* known = emule_peer_registry::instance()->find_peer_by_user_hash(peer->get_user_hash().to_string());
    if (known == nullptr || known == peer) return true;
    if (_ops->is_connected(known) || _ops->is_identified(known)) {
        remove_peer(peer);
        return false;
    }
    drop_from_task(known);
    return true;
}

// Goes through the publisher so that the task's own listeners clear their records. A peer without
// a task or publisher is left alone.
void emule_connection_manager::drop_from_task(emule_p2p_peer* known) {
    emule_task* task = _ops->get_task(known);
    emule_p2p_listener* publisher = task != nullptr ? _ops->get_task_publisher(task) : nullptr;
    if (publisher != nullptr) publisher->on_peer_removed(known);
}

void emule_connection_manager::join_task(emule_p2p_peer* peer, emule_task* task) {
    leave_lists(peer);
    emule_p2p_listener* publisher = _ops->get_task_publisher(task);
    // Without a publisher nobody in the task would take the peer over, so it is removed.
    if (publisher == nullptr) {
        remove_peer(peer);
        return;
    }
    // The manager lets go first, so that it does not hear events of a peer the task now answers
    // for.
    _ops->set_listener(peer, nullptr);
    publisher->on_peer_added(peer);
}
