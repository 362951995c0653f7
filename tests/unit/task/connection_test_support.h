// Stand-ins for the tests of the connection manager and the peer registry:
// plain peer records, tasks with a recording publisher, and ops over them
// that record what the manager does. A peer may carry a real protocol
// handler (made by the ops for accepted connections), whose destruction the
// registry hears as the kernel's handlers' environment.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_tag_list.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "task/ed2k_file_link.h"
#include "task/emule_connection_manager.h"
#include "task/emule_peer_registry.h"
#include "task/emule_task.h"
#include "task/emule_task_list.h"
#include "task/task_file_info.h"
#include "tests/unit/emule/plain_peer.h"
#include "tests/unit/task/null_task.h"

namespace connection_test {

inline kademlia_uint128 hash_of(std::uint8_t seed) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 31 * i + 1);
    return kademlia_uint128(bytes);
}

class fake_task;

// The file of a peer's task as its handler sees it.
class fake_file : public emule_p2p_file {
public:
    kademlia_uint128 hash;
    const kademlia_uint128& get_file_hash() const override { return hash; }
    std::uint64_t get_file_size() const override { return 1000000; }
    std::string get_file_name() const override { return "shared.avi"; }
    void get_part_status(std::vector<bool>& parts) const override { parts.clear(); }
    bool is_hash_set_complete() const override { return true; }
    std::uint32_t get_part_count() const override { return 1; }
    bool get_part_hash(std::uint32_t, kademlia_uint128&) const override { return false; }
    void set_part_hashes(const std::vector<kademlia_uint128>&) override {}
    std::uint32_t get_source_count() const override { return 0; }
};

class fake_peer : public plain_peer {
public:
    fake_peer(std::uint32_t id, std::uint16_t tcp_port) {
        client_id = id;
        ip = id;
        port = tcp_port;
    }
    ~fake_peer() override {
        // The handler goes first, as in the kernel's peer: the registry
        // hears it while the record is whole.
        handler.reset();
    }

    emule_task* task = nullptr;
    std::uint32_t state = 0;
    std::uint32_t source_type = 0;
    bool connected = false;
    bool identified = false;
    bool socket_closed = false;
    bool upload_reader_closed = false;
    bool upload_waiting = true;
    bool hello_sent = false;
    std::vector<std::string> not_found;
    emule_p2p_peer* ranges_from = nullptr;
    emule_p2p_listener* listener = nullptr;
    fake_file file;
    std::unique_ptr<emule_p2p_tcp_handler> handler;

    emule_p2p_file* get_file() override { return &file; }
};

// Records the task-side events the manager and the registry raise.
class recording_publisher : public emule_p2p_null_listener {
public:
    struct source {
        std::string file_hash;
        std::uint32_t source_type;
        std::uint32_t client_id;
        std::uint16_t port;
        std::string user_hash;
    };
    std::vector<emule_p2p_peer*> added;
    std::vector<emule_p2p_peer*> removed;
    std::vector<source> sources;
    std::function<void(emule_p2p_peer*)> on_added;
    std::function<void(emule_p2p_peer*)> on_removed;

    void on_peer_added(emule_p2p_peer* peer) override {
        added.push_back(peer);
        if (on_added) on_added(peer);
    }
    void on_peer_removed(emule_p2p_peer* peer) override {
        removed.push_back(peer);
        if (on_removed) on_removed(peer);
    }
    void on_source_found(const std::string& file_hash, std::uint32_t source_type, std::uint32_t client_id,
                         std::uint16_t port, std::uint32_t, std::uint16_t, const std::string& user_hash, std::uint8_t,
                         std::uint16_t, std::uint32_t, std::uint16_t, const std::string&, const std::string&,
                         std::uint8_t) override {
        sources.push_back({file_hash, source_type, client_id, port, user_hash});
    }
};

// A task whose file names `hash`, with a recording publisher and a plain
// list of peers.
class fake_task : public null_task {
public:
    explicit fake_task(const kademlia_uint128& hash, std::uint32_t kind = kind_download)
        : null_task(kind), _info(ed2k_file_link("f", 1000000, hash.data()), "", nullptr) {}
    ~fake_task() override {
        if (emule_task_list* list = emule_task_list::existing()) list->remove_task(this);
    }

    recording_publisher publisher;
    std::vector<emule_p2p_peer*> peers;
    std::uint32_t state = state_running;
    bool stopping = false;

    std::uint32_t get_state() override { return state; }
    void set_state(std::uint32_t value) override { state = value; }
    task_file_info* get_file_info() override { return &_info; }
    bool is_stopping() override { return stopping; }
    // The test owns it.
    bool stop_for_kernel_stop() override { return false; }

private:
    task_file_info _info;
};

// The ops over fake peers and tasks. Peers it makes and peers the tests
// make are all deleted by the ops: those whose deletion the manager posts
// by run_deletions, the rest at the end.
class fake_ops : public connection_manager_ops {
public:
    ~fake_ops() override { delete_all(); }

    std::vector<fake_peer*> made;
    std::vector<emule_p2p_peer*> posted_deletions;
    // Upload manager.
    std::vector<std::string> shared;
    std::function<emule_task*(const std::string&)> make_upload_task;
    // When set, accepted connections get a real protocol handler with the
    // registry as its environment.
    bool real_handlers = false;

    static fake_peer* of(emule_p2p_peer* peer) { return static_cast<fake_peer*>(peer); }

    // A peer the test owns through these ops. Like the kernel's peers it
    // has a handler whose environment is the registry.
    fake_peer* add(std::uint32_t client_id, std::uint16_t port) {
        made.push_back(new fake_peer(client_id, port));
        give_handler(made.back());
        return made.back();
    }
    // A peer of `task`, listed with it.
    fake_peer* add_to(fake_task& task, std::uint32_t client_id, std::uint16_t port) {
        fake_peer* peer = add(client_id, port);
        set_task(peer, &task);
        task.peers.push_back(peer);
        return peer;
    }

    // Gives the peer a protocol handler (no connection) whose environment
    // is the registry, as the kernel's peers have.
    static void give_handler(fake_peer* peer) {
        peer->handler = std::make_unique<emule_p2p_tcp_handler>(emule_peer_registry::instance());
        peer->handler->attach(peer, nullptr);
    }

    // Runs the posted deletions.
    void run_deletions() {
        std::vector<emule_p2p_peer*> doomed;
        doomed.swap(posted_deletions);
        for (emule_p2p_peer* peer : doomed) destroy(of(peer));
    }
    void delete_all() {
        posted_deletions.clear();
        while (!made.empty()) destroy(made.back());
    }
    bool alive(emule_p2p_peer* peer) const { return std::find(made.begin(), made.end(), peer) != made.end(); }

    // --- peer_registry_ops ---
    emule_task* get_task(emule_p2p_peer* peer) override { return of(peer)->task; }
    std::uint32_t get_server_ip(emule_p2p_peer* peer) override { return of(peer)->server_ip; }
    std::uint16_t get_server_port(emule_p2p_peer* peer) override { return of(peer)->server_port; }
    bool is_connected(emule_p2p_peer* peer) override { return of(peer)->connected; }
    bool is_identified(emule_p2p_peer* peer) override { return of(peer)->identified; }
    std::uint32_t get_source_type(emule_p2p_peer* peer) override { return of(peer)->source_type; }
    void get_task_peers(emule_task* task, std::vector<emule_p2p_peer*>& out) override {
        out = static_cast<fake_task*>(task)->peers;
    }
    emule_p2p_listener* get_task_publisher(emule_task* task) override {
        return &static_cast<fake_task*>(task)->publisher;
    }

    // --- connection_manager_ops ---
    emule_p2p_peer* make_incoming_peer(IP2pConnection* connection, emule_task* placeholder) override {
        std::uint32_t remote_ip = 0;
        IAsynTcpSocket* socket = nullptr;
        if (SUCCEEDED(connection->QueryInterface(IID_IAsynTcpSocket, reinterpret_cast<void**>(&socket)))) {
            socket_address address{};
            if (SUCCEEDED(socket->GetRemoteAddress(&address))) remote_ip = address.ipv4;
            socket->Release();
        }
        fake_peer* peer = add(remote_ip, 0);
        peer->source_type = emule_connection_manager::source_type_connection;
        peer->connected = true;
        set_task(peer, placeholder);
        if (real_handlers) peer->handler->attach(peer, connection);
        return peer;
    }
    emule_p2p_peer* make_outgoing_peer(const outgoing_peer_request& request, emule_task* placeholder) override {
        fake_peer* peer = add(request.client_id, request.port);
        peer->source_type = emule_connection_manager::source_type_connection;
        peer->server_ip = request.server_ip;
        peer->server_port = request.server_port;
        if (request.user_hash.size() == 16) peer->user_hash.assign_string(request.user_hash);
        set_task(peer, placeholder);
        return peer;
    }
    void connect(emule_p2p_peer*) override {}
    void set_listener(emule_p2p_peer* peer, emule_p2p_listener* listener) override {
        of(peer)->listener = listener;
        if (of(peer)->handler) of(peer)->handler->set_listener(listener);
    }
    void set_task(emule_p2p_peer* peer, emule_task* task) override {
        of(peer)->task = task;
        const task_file_info* info = task != nullptr ? task->get_file_info() : nullptr;
        of(peer)->file.hash = info != nullptr ? info->get_file_hash() : kademlia_uint128();
    }
    std::uint32_t get_state(emule_p2p_peer* peer) override { return of(peer)->state; }
    void set_state(emule_p2p_peer* peer, std::uint32_t state) override { of(peer)->state = state; }
    void set_source_type(emule_p2p_peer* peer, std::uint32_t type) override { of(peer)->source_type = type; }
    void send_hello(emule_p2p_peer* peer) override { of(peer)->hello_sent = true; }
    void send_file_not_found(emule_p2p_peer* peer, const std::string& hash) override {
        of(peer)->not_found.push_back(hash);
    }
    void close_socket(emule_p2p_peer* peer) override {
        of(peer)->socket_closed = true;
        of(peer)->connected = false;
        // A real socket raises on_closed on its listener.
        if (of(peer)->listener != nullptr) of(peer)->listener->on_closed(peer);
    }
    void close_upload_reader(emule_p2p_peer* peer) override { of(peer)->upload_reader_closed = true; }
    void stop_upload_waiting(emule_p2p_peer* peer) override { of(peer)->upload_waiting = false; }
    void copy_peer_ranges(emule_p2p_peer* from, emule_p2p_peer* to) override { of(to)->ranges_from = from; }
    void delete_later(emule_p2p_peer* peer) override { posted_deletions.push_back(peer); }

    bool is_file_shared(const std::string& hash) override {
        return std::find(shared.begin(), shared.end(), hash) != shared.end();
    }
    bool has_upload_task(const std::string& hash) override {
        kademlia_uint128 h;
        h.assign_string(hash);
        return emule_task_list::instance()->find_task(h) != nullptr;
    }
    bool create_upload_task(const std::string& hash) override {
        emule_task* task = make_upload_task ? make_upload_task(hash) : nullptr;
        return task != nullptr && emule_task_list::instance()->add_task(task);
    }

private:
    void destroy(fake_peer* peer) {
        made.erase(std::remove(made.begin(), made.end(), peer), made.end());
        delete peer;
    }
};

}  // namespace connection_test
