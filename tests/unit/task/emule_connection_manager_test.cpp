#include "task/emule_connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "emule/emule_peer.h"
#include "host/services/p2p_transfer_layer_imp.h"
#include "plugin/p2p_transfer_layer.h"
#include "task/emule_empty_task.h"
#include "task/emule_event_publisher.h"
#include "task/emule_peer_registry.h"
#include "task/emule_task_list.h"
#include "task/p2p_acceptor.h"
#include "tests/unit/platform/com/unowned_com_object.h"
#include "tests/unit/task/null_task.h"
#include "unit/runtime/real_loop.h"
#include "unit/task/connection_test_support.h"

using namespace connection_test;

namespace {

class emule_connection_manager_test : public ::testing::Test {
protected:
    void SetUp() override {
        manager = emule_connection_manager::instance();
        manager->set_ops(&ops);
        manager->start();
    }
    void TearDown() override {
        manager->stop();
        ops.delete_all();
        emule_task_list::destroy();
        emule_connection_manager::destroy();
        emule_peer_registry::destroy();
    }

    // The task takes the peers handed to it and lets go of the peers
    // dropped from it, as a download task's logic does.
    void run(fake_task& task) {
        ASSERT_TRUE(emule_task_list::instance()->add_task(&task));
        task.publisher.on_added = [this, &task](emule_p2p_peer* peer) {
            ops.set_task(peer, &task);
            task.peers.push_back(peer);
        };
        task.publisher.on_removed = [this, &task](emule_p2p_peer* peer) {
            task.peers.erase(std::remove(task.peers.begin(), task.peers.end(), peer), task.peers.end());
            manager->remove_peer(peer);
        };
    }

    // An incoming peer that has said hello: made as the acceptor would, then
    // given the hello's fields.
    fake_peer* incoming(const char* address, std::uint32_t hello_id, std::uint16_t hello_port,
                        const kademlia_uint128& user_hash = kademlia_uint128()) {
        const std::size_t before = ops.made.size();
        manager->add_incoming_peer(connection());
        EXPECT_EQ(ops.made.size(), before + 1);
        fake_peer* peer = ops.made.back();
        peer->ip = inet_addr(address);
        peer->client_id = hello_id;
        peer->port = hello_port;
        peer->user_hash = user_hash;
        manager->on_hello(peer);
        return peer;
    }

    bool listed(emule_p2p_peer* peer) const {
        const auto& in = manager->get_incoming_peers();
        return std::find(in.begin(), in.end(), peer) != in.end();
    }
    bool deletion_posted(emule_p2p_peer* peer) const {
        return std::count(ops.posted_deletions.begin(), ops.posted_deletions.end(), peer) == 1;
    }

    IP2pConnection* connection() { return &_connection; }

    fake_ops ops;
    emule_connection_manager* manager = nullptr;

private:
    // A connection that answers no interface: the fake ops make the peer
    // with address 0, which the tests then set.
    struct no_socket_connection : unowned_com_object<IP2pConnection_reserved_stubs> {
        HRESULT Receive(IAsynIoOperation*) override { return E_NOTIMPL; }
        HRESULT GetTimeout(std::uint32_t*) override { return E_NOTIMPL; }
        HRESULT SetTimeout(std::uint32_t) override { return E_NOTIMPL; }
        HRESULT IsConnected() override { return S_OK; }
    } _connection;
};

}  // namespace

TEST_F(emule_connection_manager_test, incoming_peers_wait_in_the_placeholder_task) {
    fake_peer* peer = incoming("127.0.0.5", inet_addr("127.0.0.5"), 4662);
    EXPECT_TRUE(listed(peer));
    EXPECT_EQ(peer->task, manager->get_empty_task());
    EXPECT_EQ(peer->source_type, emule_connection_manager::source_type_connection);
    EXPECT_EQ(peer->listener, manager);
    EXPECT_EQ(peer->state, emule_connection_manager::state_hello_done);
    // The placeholder's file has the all-zero hash, so the peer's handler
    // reports whatever file it names.
    EXPECT_TRUE(peer->file.hash.is_zero());
    // Incoming peers speak first: no hello goes out on connect.
    EXPECT_FALSE(peer->hello_sent);

    emule_empty_task* placeholder = manager->get_empty_task();
    EXPECT_EQ(placeholder->get_state(), emule_task::state_stopped);
    EXPECT_TRUE(placeholder->is_stopping());
    EXPECT_TRUE(placeholder->is_kind_supported(0));
    EXPECT_TRUE(placeholder->is_kind_supported(7));
    EXPECT_EQ(placeholder->get_window_offset(), 0u);

    // A waiting peer destroyed elsewhere leaves the manager's list with its
    // handler.
    ops.delete_all();
    EXPECT_TRUE(manager->get_incoming_peers().empty());
}

TEST_F(emule_connection_manager_test, a_file_request_moves_the_peer_into_the_task) {
    fake_task task(hash_of(1));
    run(task);
    fake_peer* peer = incoming("127.0.0.5", inet_addr("127.0.0.5"), 4662, hash_of(9));
    manager->on_file_requested(peer, hash_of(1).to_string());

    EXPECT_EQ(task.publisher.added, std::vector<emule_p2p_peer*>{peer});
    EXPECT_EQ(peer->task, &task);
    EXPECT_EQ(peer->file.hash, hash_of(1));
    EXPECT_FALSE(listed(peer));
    EXPECT_TRUE(peer->not_found.empty());
    EXPECT_TRUE(ops.posted_deletions.empty());
    // The manager no longer listens: events go to the task.
    EXPECT_NE(peer->listener, manager);
}

// The requests that end the peer: it is told the file is not there (except
// before its hello), and its deletion is posted once.
TEST_F(emule_connection_manager_test, requests_that_remove_the_peer) {
    fake_task stopping(hash_of(2));
    stopping.stopping = true;
    run(stopping);

    fake_peer* unknown = incoming("127.0.0.5", inet_addr("127.0.0.5"), 4662);
    manager->on_file_requested(unknown, hash_of(1).to_string());
    EXPECT_EQ(unknown->not_found, std::vector<std::string>{hash_of(1).to_string()});
    EXPECT_TRUE(deletion_posted(unknown));
    EXPECT_TRUE(unknown->socket_closed);
    EXPECT_TRUE(unknown->upload_reader_closed);
    EXPECT_FALSE(listed(unknown));

    fake_peer* to_stopping = incoming("127.0.0.6", inet_addr("127.0.0.6"), 4662);
    manager->on_file_requested(to_stopping, hash_of(2).to_string());
    EXPECT_EQ(to_stopping->not_found.size(), 1u);
    EXPECT_TRUE(deletion_posted(to_stopping));
    EXPECT_TRUE(stopping.publisher.added.empty());

    // A hash of the wrong length names no file.
    fake_peer* short_hash = incoming("127.0.0.7", inet_addr("127.0.0.7"), 4662);
    manager->on_file_requested(short_hash, "abc");
    EXPECT_TRUE(deletion_posted(short_hash));

    // Before its hello a peer's request is not looked at.
    fake_peer* silent = incoming("127.0.0.8", inet_addr("127.0.0.8"), 4662);
    silent->state = 0;
    manager->on_file_requested(silent, hash_of(1).to_string());
    EXPECT_TRUE(silent->not_found.empty());
    EXPECT_TRUE(listed(silent));

    // A closed socket ends a waiting peer once, although closing raises
    // on_closed again.
    manager->on_closed(silent);
    manager->remove_peer(silent);
    EXPECT_TRUE(deletion_posted(silent));
    ops.run_deletions();
    EXPECT_TRUE(manager->get_incoming_peers().empty());
}

TEST_F(emule_connection_manager_test, a_shared_file_without_a_task_gets_an_upload_task) {
    fake_task upload_task(hash_of(3), emule_task::kind_upload);
    upload_task.publisher.on_added = [&](emule_p2p_peer* peer) { ops.set_task(peer, &upload_task); };
    ops.shared.push_back(hash_of(3).to_string());
    int made = 0;
    ops.make_upload_task = [&](const std::string&) {
        ++made;
        return &upload_task;
    };

    fake_peer* peer = incoming("127.0.0.5", inet_addr("127.0.0.5"), 4662);
    manager->on_file_requested(peer, hash_of(3).to_string());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(upload_task.publisher.added, std::vector<emule_p2p_peer*>{peer});
    EXPECT_EQ(peer->task, &upload_task);

    // Not shared: no upload task is asked for.
    fake_peer* other = incoming("127.0.0.6", inet_addr("127.0.0.6"), 4662);
    manager->on_file_requested(other, hash_of(4).to_string());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(other->not_found.size(), 1u);
    EXPECT_TRUE(deletion_posted(other));
}

// A second connection from a known client: an existing connection that is
// up keeps its place; one that is down is replaced, unless the known peer
// proved its user hash.
TEST_F(emule_connection_manager_test, a_second_connection_from_a_known_client) {
    struct case_row {
        const char* name;
        bool known_connected;
        bool known_identified;
        bool newcomer_joins;
    };
    const case_row rows[] = {
        {"known peer up", true, false, false},
        {"known peer down", false, false, true},
        {"known peer down but identified", false, true, false},
        {"known peer up and identified", true, true, false},
    };
    std::uint8_t seed = 10;
    for (const case_row& row : rows) {
        SCOPED_TRACE(row.name);
        fake_task task(hash_of(seed));
        run(task);
        fake_peer* known = ops.add_to(task, inet_addr("127.0.0.9"), 4662);
        known->user_hash = hash_of(static_cast<std::uint8_t>(seed + 100));
        known->connected = row.known_connected;
        known->identified = row.known_identified;

        fake_peer* newcomer = incoming("127.0.0.5", inet_addr("127.0.0.5"), 4662, known->user_hash);
        manager->on_file_requested(newcomer, hash_of(seed).to_string());

        if (row.newcomer_joins) {
            EXPECT_EQ(task.publisher.removed, std::vector<emule_p2p_peer*>{known});
            EXPECT_EQ(task.peers, std::vector<emule_p2p_peer*>{newcomer});
            EXPECT_TRUE(deletion_posted(known));
        } else {
            EXPECT_TRUE(task.publisher.removed.empty());
            EXPECT_EQ(task.peers, std::vector<emule_p2p_peer*>{known});
            EXPECT_TRUE(deletion_posted(newcomer));
            EXPECT_FALSE(known->socket_closed);
        }
        ops.run_deletions();
        emule_task_list::instance()->remove_task(&task);
        ++seed;
    }
}

// A client that calls us and claims in its hello the high id of another
// client (not its own address) is taken at its own address: the client of
// that id keeps its place.
TEST_F(emule_connection_manager_test, a_claimed_high_id_is_the_connection_address) {
    fake_task task(hash_of(1));
    run(task);
    fake_peer* victim = ops.add_to(task, inet_addr("127.0.0.9"), 4662);
    victim->connected = false;

    fake_peer* liar = incoming("127.0.0.5", inet_addr("127.0.0.9"), 4662);
    EXPECT_EQ(liar->client_id, inet_addr("127.0.0.5"));
    manager->on_file_requested(liar, hash_of(1).to_string());
    EXPECT_TRUE(task.publisher.removed.empty());
    EXPECT_FALSE(deletion_posted(victim));
    EXPECT_EQ(task.peers, (std::vector<emule_p2p_peer*>{victim, liar}));

    // The client really at that address replaces its own dead connection.
    fake_peer* back = incoming("127.0.0.9", inet_addr("127.0.0.9"), 4662);
    manager->on_file_requested(back, hash_of(1).to_string());
    EXPECT_EQ(task.publisher.removed, std::vector<emule_p2p_peer*>{victim});
    EXPECT_EQ(task.peers, (std::vector<emule_p2p_peer*>{liar, back}));
}

// A low-id client that calls back and matches a peer waiting for a server
// callback (same client id, server address and port) takes its place in
// its task, as source type 7.
TEST_F(emule_connection_manager_test, a_callback_replaces_the_waiting_peer) {
    fake_task task(hash_of(1));
    run(task);
    fake_peer* waiting = ops.add_to(task, 4242, 4662);
    waiting->server_ip = inet_addr("127.0.0.50");
    waiting->server_port = 4661;
    emule_peer_registry::instance()->add_peer(waiting, emule_peer_registry::mode_server_callback);

    const std::size_t before = ops.made.size();
    manager->add_incoming_peer(connection());
    ASSERT_EQ(ops.made.size(), before + 1);
    fake_peer* caller = ops.made.back();
    caller->ip = inet_addr("127.0.0.5");
    caller->client_id = 4242;
    caller->server_ip = inet_addr("127.0.0.50");
    caller->server_port = 4661;
    manager->on_hello(caller);

    EXPECT_EQ(task.publisher.removed, std::vector<emule_p2p_peer*>{waiting});
    EXPECT_EQ(task.peers, std::vector<emule_p2p_peer*>{caller});
    EXPECT_EQ(caller->source_type, emule_connection_manager::source_type_callback);
    EXPECT_FALSE(listed(caller));
    // The waiting peer's entries go with it.
    ops.run_deletions();
    fake_peer probe(4242, 0);
    probe.server_ip = inet_addr("127.0.0.50");
    probe.server_port = 4661;
    EXPECT_EQ(emule_peer_registry::instance()->find_waiting_peer(&probe), nullptr);
}

TEST_F(emule_connection_manager_test, an_upload_accept_requests_the_known_peers_file) {
    fake_task task(hash_of(1));
    run(task);
    fake_peer* known = ops.add_to(task, inet_addr("127.0.0.9"), 4662);
    known->user_hash = hash_of(50);
    known->connected = false;

    fake_peer* peer = incoming("127.0.0.9", inet_addr("127.0.0.9"), 4662, hash_of(50));
    manager->on_upload_accepted(peer);
    EXPECT_EQ(peer->state, emule_connection_manager::state_transferring);
    EXPECT_EQ(peer->task, &task);
    EXPECT_EQ(peer->ranges_from, known);

    // Nobody known: the upload pipe stops waiting and the peer stays.
    fake_peer* stranger = incoming("127.0.0.6", inet_addr("127.0.0.6"), 4662, hash_of(51));
    manager->on_upload_accepted(stranger);
    EXPECT_FALSE(stranger->upload_waiting);
    EXPECT_TRUE(listed(stranger));
}

TEST_F(emule_connection_manager_test, callback_connections_send_hello_once_connected) {
    outgoing_peer_request request;
    request.client_id = inet_addr("127.0.0.9");
    request.port = 4662;
    request.user_hash = hash_of(7).to_string();
    request.server_ip = inet_addr("127.0.0.50");
    request.server_port = 4661;
    manager->connect_peer(request);
    ASSERT_EQ(manager->get_outgoing_peers().size(), 1u);
    fake_peer* peer = ops.of(manager->get_outgoing_peers().front());
    EXPECT_EQ(peer->user_hash, hash_of(7));
    EXPECT_EQ(peer->server_port, 4661);
    EXPECT_EQ(peer->task, manager->get_empty_task());
    manager->on_connected(peer);
    EXPECT_TRUE(peer->hello_sent);
    // A peer we called keeps the id it claims: it is not matched against
    // our own callback requests.
    peer->client_id = inet_addr("127.0.0.10");
    manager->on_hello(peer);
    EXPECT_EQ(peer->client_id, inet_addr("127.0.0.10"));

    // Bad packets close the socket; the close then removes the peer.
    manager->on_error(peer, 90005, "bad");
    EXPECT_TRUE(peer->socket_closed);
    EXPECT_TRUE(deletion_posted(peer));
}

TEST_F(emule_connection_manager_test, nothing_is_taken_while_stopped) {
    manager->stop();
    manager->add_incoming_peer(connection());
    outgoing_peer_request request;
    request.client_id = inet_addr("127.0.0.9");
    manager->connect_peer(request);
    EXPECT_TRUE(ops.made.empty());
    EXPECT_EQ(manager->get_empty_task(), nullptr);

    // Stopping removes the waiting peers.
    manager->start();
    fake_peer* peer = incoming("127.0.0.5", inet_addr("127.0.0.5"), 4662);
    manager->stop();
    EXPECT_TRUE(deletion_posted(peer));
    EXPECT_TRUE(manager->get_incoming_peers().empty());
    // Its deletion runs after the placeholder is gone: it is attached to no
    // task by then.
    EXPECT_EQ(peer->task, nullptr);
}

// The acceptor hands what it accepts to the manager only while started.
TEST_F(emule_connection_manager_test, the_acceptor_hands_connections_to_the_manager) {
    CP2pAcceptor* acceptor = manager->get_acceptor();
    ASSERT_NE(acceptor, nullptr);
    EXPECT_TRUE(acceptor->is_started());
    EXPECT_EQ(acceptor->Accept(connection()), S_OK);
    EXPECT_EQ(ops.made.size(), 1u);
    acceptor->stop();
    EXPECT_EQ(acceptor->Accept(connection()), S_OK);
    EXPECT_EQ(ops.made.size(), 1u);
}

// ---------------------------------------------------------------------------
// An incoming connection through the stand-in host's transfer layer, over
// loopback, with the kernel's own peers.

namespace {

std::string le16(std::uint16_t value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}
std::string le32(std::uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }
std::string packet(std::uint8_t protocol, std::uint8_t opcode, const std::string& body) {
    return std::string(1, static_cast<char>(protocol)) + le32(static_cast<std::uint32_t>(body.size() + 1)) +
           std::string(1, static_cast<char>(opcode)) + body;
}

// A running download task as the peers see it: its file, and a publisher
// whose one listener takes the peers handed to it, as the download logic
// does.
class running_task : public null_task, public emule_p2p_file, public emule_p2p_null_listener {
public:
    explicit running_task(const kademlia_uint128& hash)
        : null_task(), _info(ed2k_file_link("movie.avi", 1000000, hash.data()), "", nullptr) {
        _publisher.add_listener(this);
    }
    ~running_task() override {
        if (emule_task_list* list = emule_task_list::existing()) list->remove_task(this);
    }

    std::vector<emule_p2p_peer*> added;
    std::promise<void> joined;

    void on_peer_added(emule_p2p_peer* peer) override {
        added.push_back(peer);
        static_cast<emule_peer*>(peer)->set_task(this);
        joined.set_value();
    }

    // emule_task
    task_file_info* get_file_info() override { return &_info; }
    emule_event_publisher* get_event_publisher() override { return &_publisher; }
    bool stop_for_kernel_stop() override { return false; }

    // emule_p2p_file
    const kademlia_uint128& get_file_hash() const override { return _info.get_file_hash(); }
    std::uint64_t get_file_size() const override { return 1000000; }
    std::string get_file_name() const override { return "movie.avi"; }
    void get_part_status(std::vector<bool>& parts) const override { parts.clear(); }
    bool is_hash_set_complete() const override { return true; }
    std::uint32_t get_part_count() const override { return 1; }
    bool get_part_hash(std::uint32_t, kademlia_uint128&) const override { return false; }
    void set_part_hashes(const std::vector<kademlia_uint128>&) override {}
    std::uint32_t get_source_count() const override { return 1; }

private:
    task_file_info _info;
    emule_event_publisher _publisher;
};

// Reads whole packets from a blocking socket until `count` have come (or
// the socket fails or times out); returns their (opcode, body) pairs.
std::vector<std::pair<std::uint8_t, std::string>> read_packets(int fd, std::size_t count) {
    std::vector<std::pair<std::uint8_t, std::string>> packets;
    std::string buffer;
    char chunk[4096];
    while (packets.size() < count) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        while (buffer.size() >= 6) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(buffer.data());
            const std::uint32_t size = b[1] | (b[2] << 8) | (b[3] << 16) | (static_cast<std::uint32_t>(b[4]) << 24);
            if (size == 0 || buffer.size() < 5 + static_cast<std::size_t>(size)) break;
            packets.emplace_back(b[5], buffer.substr(6, size - 1));
            buffer.erase(0, 5 + size);
        }
    }
    return packets;
}

}  // namespace

TEST(emule_connection_manager_loopback, a_hello_and_file_request_attach_the_peer_to_the_task) {
    real_loop loop;
    running_task task(hash_of(21));
    IP2pTransferLayer* layer = nullptr;
    std::uint16_t port = 0;
    emule_connection_manager* manager = nullptr;
    loop.on_loop([&] {
        transfer_layer_config config;
        config.local_ipv4 = inet_addr("127.0.0.1");
        config.listen_port = 0;
        std::string error;
        ASSERT_EQ(create_p2p_transfer_layer(loop.io(), config, &layer, error), S_OK) << error;
        p2p_transfer_layer::replace(layer);
        layer->GetListenPort(&port);
        ASSERT_TRUE(emule_task_list::instance()->add_task(&task));
        manager = emule_connection_manager::instance();
        manager->start();
    });
    ASSERT_NE(port, 0);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A hello (user hash, a high id that is the client's own address, port
    // 4662, one tag: version 60, no server), then a file-name request for
    // the task's file.
    const kademlia_uint128 user_hash = hash_of(77);
    const std::string hello = packet(0xE3, 0x01,
                                     "\x10" + user_hash.to_string() + le32(inet_addr("127.0.0.1")) + le16(4662) +
                                         le32(1) + "\x83\x11" + le32(60) + le32(0) + le16(0));
    const std::string request = packet(0xE3, 0x58, hash_of(21).to_string());
    const std::string bytes = hello + request;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

    std::future<void> joined = task.joined.get_future();
    ASSERT_TRUE(ready(joined));
    // The kernel answered the hello, then named the task's file: the peer
    // speaks for the task now.
    const auto answers = read_packets(fd, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].first, 0x4C);
    EXPECT_EQ(answers[1].first, 0x59);
    EXPECT_EQ(answers[1].second, hash_of(21).to_string() + le16(9) + "movie.avi");

    loop.on_loop([&] {
        ASSERT_EQ(task.added.size(), 1u);
        auto* peer = static_cast<emule_peer*>(task.added[0]);
        EXPECT_EQ(peer->get_task(), &task);
        EXPECT_EQ(peer->get_user_hash(), user_hash);
        EXPECT_EQ(peer->get_ip(), inet_addr("127.0.0.1"));
        EXPECT_EQ(peer->get_port(), 4662);
        EXPECT_EQ(peer->get_source_type(), emule_connection_manager::source_type_connection);
        EXPECT_TRUE(manager->get_incoming_peers().empty());
        manager->remove_peer(peer);
        manager->stop();
        emule_connection_manager::destroy();
        emule_peer_registry::destroy();
        emule_task_list::destroy();
        p2p_transfer_layer::destroy();
        layer->Release();
    });
    ::close(fd);
}
