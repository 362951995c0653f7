#include "task/emule_upload_pipe.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "com_class/data_objects.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "host/services/asyn_io_service.h"
#include "host/services/choke_service.h"
#include "platform/host_api/string_setter.h"
#include "platform/host_api/task_records.h"
#include "platform/win32/clock.h"
#include "plugin/choke_dispatcher.h"
#include "task/emule_upload_logic.h"
#include "tests/unit/task/null_data_manager.h"
#include "unit/emule/compress_sink_support.h"
#include "unit/emule/peer_link_support.h"

namespace {

// The byte at offset `o` of the test file.
std::uint8_t file_byte(std::uint64_t o) { return static_cast<std::uint8_t>((o * 7 + (o >> 9)) & 0xFF); }

// A data input over the test file. Reads answer at once, or stay pending
// until the test completes them through the advised sink, or fail.
class fake_input : public data_input {
public:
    enum class mode { at_once, pending, fail, halves };
    mode how = mode::at_once;
    // The buffer belongs to the reader and must stay valid until complete_one fills it.
    struct pending_read {
        range r;
        std::uint8_t* buffer;
    };
    std::vector<pending_read> pending;
    std::vector<std::uint32_t> read_values;
    IDataInputEvents* sink = nullptr;

    void add_events_listener(IDataInputEvents* listener) override { sink = listener; }
    void remove_events_listener(IDataInputEvents* listener) override {
        if (sink == listener) sink = nullptr;
    }
    std::int32_t read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t value) override {
        read_values.push_back(value);
        switch (how) {
        case mode::fail:
            return -1;
        case mode::pending:
            pending.push_back({range(start, length), buffer});
            return 0;
        case mode::halves:
            length = length > 1 ? length / 2 : length;
            break;
        case mode::at_once:
            break;
        }
        for (std::uint32_t i = 0; i < length; ++i) buffer[i] = file_byte(start + i);
        return static_cast<std::int32_t>(length);
    }
    // Fills the oldest pending read and reports it (or its failure).
    void complete_one(bool failed = false) {
        const pending_read read = pending.front();
        pending.erase(pending.begin());
        if (!failed)
            for (std::uint64_t i = 0; i < read.r.length; ++i) read.buffer[i] = file_byte(read.r.start + i);
        how = mode::at_once;
        if (sink != nullptr) sink->OnReadComplete(failed ? -1 : 0, read.r.start, read.r.length);
    }
};

class fake_manager : public null_data_manager {
public:
    range_queue verified;
    std::uint64_t size = 0;
    bool complete = true;
    fake_input input;
    std::vector<range> hints;

    std::uint64_t get_file_size() override { return size; }
    bool is_complete() override { return complete; }
    bool is_range_verified(std::uint64_t start, std::uint64_t end) override {
        // The arguments are start and end, but a range takes start and length: 50000 to 150000
        // becomes range(50000, 100000).
        return verified.is_contain(range(start, end - start));
    }
    void get_verified_ranges(range_queue& out) override { out = verified; }
    bool is_hash_set_complete() override { return true; }
    void hint_read_range(const range& r) override { hints.push_back(r); }
    data_input* get_data_input() override { return &input; }
};

class error_recorder : public emule_p2p_null_listener {
public:
    std::vector<std::pair<std::uint32_t, std::string>> errors;
    void on_error(emule_p2p_peer*, std::uint32_t code, const std::string& text) override {
        errors.emplace_back(code, text);
    }
};

// What the fake link saw and what it answers.
struct link_state {
    fake_manager manager;
    error_recorder events;
    transfer_stat counters{};
    bool has_task = true;
    bool connected = true;
    bool backlog = false;
    bool full_priority = false;
    bool same_lan = false;
    bool transfer_peer_id = false;
    bool download_pipe = false;
    std::uint32_t peer_percent = 0;
    int anti_leech = 10;
    std::string url;
    std::vector<std::int32_t> rates;
    std::vector<range> sent;
    std::vector<std::string> packets;
    std::vector<std::uint32_t> ranks;
    bool data_ok = true;
    int connects = 0;
    int drops = 0;
};

class fake_link : public upload_peer_link {
public:
    explicit fake_link(link_state& s) : _s(s) {}
    emule_p2p_peer* peer() override { return nullptr; }
    bool has_task() override { return _s.has_task; }
    emule_data_manager* data_manager() override { return _s.has_task ? &_s.manager : nullptr; }
    emule_p2p_listener* task_events() override { return _s.has_task ? &_s.events : nullptr; }
    transfer_stat* task_counters() override { return _s.has_task ? &_s.counters : nullptr; }
    bool task_has_stop_event() override { return true; }
    std::uint32_t task_upload_class() override { return _s.has_task ? 2 : 20; }
    bool has_socket() override { return true; }
    bool is_connected() override { return _s.connected; }
    bool has_send_backlog() override { return _s.backlog; }
    bool has_compressing_blocks() override { return false; }
    void set_upload_rate(std::int32_t rate) override { _s.rates.push_back(rate); }
    void connect() override { ++_s.connects; }
    bool has_full_priority() override { return _s.full_priority; }
    bool has_primary_slot() override { return _s.full_priority; }
    bool has_transfer_peer_id() override { return _s.transfer_peer_id; }
    bool is_same_lan() override { return _s.same_lan; }
    std::string url() override { return _s.url; }
    int anti_leech_class() override { return _s.anti_leech; }
    std::uint32_t secure_ident_version() override { return 0; }
    std::uint8_t public_key(std::uint8_t*, std::size_t) override { return 0; }
    void set_secident_challenge(std::uint32_t) override {}
    bool has_download_pipe() override { return _s.download_pipe; }
    std::uint32_t download_peer_percent() override { return _s.peer_percent; }
    std::uint64_t download_assigned_bytes() override { return 0; }
    std::uint32_t download_speed() override { return 0; }
    std::uint64_t download_bytes_since_open() override { return 0; }
    void notify_data_sent(std::uint64_t, std::uint64_t) override {}
    void send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) override {
        _s.sent.emplace_back(start, length);
        for (std::uint32_t i = 0; i < length; ++i)
            if (bytes[i] != file_byte(start + i)) _s.data_ok = false;
    }
    void drop_unsent_data() override { ++_s.drops; }
    void send_accept_upload() override { _s.packets.push_back("accept"); }
    void send_out_of_part_requests() override { _s.packets.push_back("out of parts"); }
    void send_queue_rank(std::uint32_t rank) override {
        _s.packets.push_back("rank");
        _s.ranks.push_back(rank);
    }
    void send_secident_state(std::uint8_t, std::uint32_t) override { _s.packets.push_back("secident"); }

private:
    link_state& _s;
};

class upload_pipe_test : public ::testing::Test {
protected:
    void SetUp() override {
        s.manager.size = 10'000'000;
        s.manager.verified.assign(range(0, s.manager.size));
        pipe = std::make_unique<emule_upload_pipe>(std::make_unique<fake_link>(s));
    }
    // Sends blocks as the socket's queue drains, until nothing more starts.
    void drain() {
        while (pipe->send_next_block() != 0) {}
    }
    link_state s;
    std::unique_ptr<emule_upload_pipe> pipe;
};

TEST_F(upload_pipe_test, requests_are_capped_and_sent_in_blocks) {
    pipe->unchoke();
    // One byte over the limit of 4 * 184320 = 737280. The request is dropped whole, not shortened.
    emule_upload_logic::on_part_request(pipe.get(), 0, 737281);
    EXPECT_TRUE(pipe->pending_requests().empty());
    EXPECT_TRUE(s.sent.empty());

    emule_upload_logic::on_part_request(pipe.get(), 1000, 1000 + 737280);
    drain();
    ASSERT_EQ(s.sent.size(), 4u);
    // The end is exclusive, so the blocks start at 1000, 185320, 369640 and 553960 and the last
    // one is full.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.sent[i], range(1000 + i * 184320ull, 184320));
    EXPECT_TRUE(s.data_ok);
    EXPECT_EQ(pipe->get_uploaded_bytes(), 737280u);
    EXPECT_EQ(s.counters.counter[5], 737280u);
    // Counter 3 stays at zero for this peer; the test with same_lan set shows it growing.
    EXPECT_EQ(s.counters.counter[3], 0u);
    std::uint64_t uploaded = 0;
    pipe->GetUploadBytes(&uploaded);
    EXPECT_EQ(uploaded, 737280u);
}

TEST_F(upload_pipe_test, requests_are_checked_against_the_file) {
    struct request_case {
        const char* what;
        std::uint64_t start, end;
        std::vector<range> sent;
    };
    // Ends past the file are cut to its size: 10,000,500 becomes 10,000,000, which leaves 1000
    // bytes. The reversed case matters because the offsets are unsigned: 500 - 600 would wrap to a
    // huge length.
    const request_case cases[] = {
        {"end beyond the file is cut", 9'999'000, 10'000'500, {range(9'999'000, 1000)}},
        {"start at the end", 10'000'000, 10'000'100, {}},
        {"start beyond the end", 20'000'000, 20'000'100, {}},
        {"empty", 500, 500, {}},
        {"reversed", 600, 500, {}},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.what);
        // One pipe serves all the cases, so records and waiting requests of the case before have
        // to go.
        s.sent.clear();
        pipe->clear_requests();
        pipe->unchoke();
        emule_upload_logic::on_part_request(pipe.get(), c.start, c.end);
        drain();
        EXPECT_EQ(s.sent, c.sent);
    }
}

TEST_F(upload_pipe_test, unverified_request_raises_90007_and_duplicates_are_dropped) {
    // The request below starts inside the verified part and ends 50000 bytes beyond it. It is
    // refused as a whole: an error is raised and nothing is queued.
    s.manager.verified.assign(range(0, 100000));
    emule_upload_logic::on_part_request(pipe.get(), 50000, 150000);
    ASSERT_EQ(s.events.errors.size(), 1u);
    EXPECT_EQ(s.events.errors[0].first, 90007u);
    EXPECT_EQ(s.events.errors[0].second, "requested uncomplete parts");
    EXPECT_TRUE(pipe->pending_requests().empty());

    // Choked: requests wait; an equal one is dropped.
    emule_upload_logic::on_part_request(pipe.get(), 0, 1000);
    emule_upload_logic::on_part_request(pipe.get(), 0, 1000);
    emule_upload_logic::on_part_request(pipe.get(), 1000, 2000);
    // Three requests came in and two wait. The dropped one gives no read hint either, hence two
    // hints below.
    EXPECT_EQ(pipe->pending_requests().size(), 2u);
    EXPECT_TRUE(s.sent.empty());
    // Read-ahead hints while choked.
    EXPECT_EQ(s.manager.hints.size(), 2u);
}

// Downloaders list the blocks they still wait for in every new request:
// a block once started in this session is not sent again, until the session
// ends (connection closed, out-of-part-requests) or its read fails.
TEST_F(upload_pipe_test, relisted_blocks_are_sent_once_per_session) {
    constexpr std::uint64_t b = 184320;
    const range a(0, b), bb(b, b), c(2 * b, b), d(3 * b, b);
    auto request = [&](std::initializer_list<range> blocks) {
        for (const range& r : blocks) emule_upload_logic::on_part_request(pipe.get(), r.start, r.end());
    };
    auto finish_reads = [&] {
        drain();
        while (!s.manager.input.pending.empty()) {
            s.manager.input.complete_one();
            s.manager.input.how = fake_input::mode::pending;
            drain();
        }
    };
    pipe->unchoke();
    s.manager.input.how = fake_input::mode::pending;
    request({a, bb, c});
    // a is being read, then sent; the peer still waits for all three.
    request({a, bb, c});
    s.manager.input.complete_one();
    s.manager.input.how = fake_input::mode::pending;
    request({a, bb, c});
    drain();
    request({bb, c, d});
    finish_reads();
    EXPECT_EQ(s.sent, (std::vector<range>{a, bb, c, d}));
    EXPECT_TRUE(s.data_ok);

    // A long request partly sent, listed again whole: only its rest goes.
    s.sent.clear();
    const range whole(4 * b, 4 * b);
    request({whole});
    s.manager.input.complete_one();
    s.manager.input.how = fake_input::mode::pending;
    request({whole});
    finish_reads();
    EXPECT_EQ(s.sent, (std::vector<range>{range(4 * b, b), range(5 * b, b), range(6 * b, b), range(7 * b, b)}));

    // A request overlapping sent blocks gets the bytes not sent yet.
    s.sent.clear();
    request({range(7 * b + 100, b)});
    finish_reads();
    EXPECT_EQ(s.sent, (std::vector<range>{range(8 * b, 100)}));

    // A new session sends again: after out-of-part-requests and unchoke,
    // after the connection closed, after a failed read.
    const struct {
        const char* what;
        std::function<void()> end_session;
    } sessions[] = {
        {"choked",
         [&] {
             pipe->choke();
             pipe->unchoke();
         }},
        {"closed", [&] { pipe->clear_requests(); }},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.what);
        s.sent.clear();
        session.end_session();
        request({a});
        finish_reads();
        EXPECT_EQ(s.sent, std::vector<range>{a});
    }
    s.sent.clear();
    s.manager.input.how = fake_input::mode::fail;
    request({range(9 * b, b)});
    EXPECT_TRUE(s.sent.empty());
    s.manager.input.how = fake_input::mode::at_once;
    request({range(9 * b, b)});
    EXPECT_EQ(s.sent, std::vector<range>{range(9 * b, b)});
}

// A block whose read is still pending when the pipe is choked never goes
// out: the peer is told to drop its requests and lists the block again
// after the unchoke, and then it is sent once.
TEST_F(upload_pipe_test, a_block_read_while_choked_is_sent_once_after_the_unchoke) {
    constexpr std::uint64_t b = 184320;
    pipe->unchoke();
    s.manager.input.how = fake_input::mode::pending;
    emule_upload_logic::on_part_request(pipe.get(), 0, 2 * b);
    ASSERT_EQ(s.manager.input.pending.size(), 1u);
    pipe->choke();
    s.manager.input.complete_one();
    EXPECT_TRUE(s.sent.empty()) << "nothing goes out while choked";

    pipe->unchoke();
    emule_upload_logic::on_part_request(pipe.get(), 0, b);
    emule_upload_logic::on_part_request(pipe.get(), b, 2 * b);
    drain();
    // The request kept from before the choke goes first.
    EXPECT_EQ(s.sent, (std::vector<range>{range(b, b), range(0, b)}));
    EXPECT_TRUE(s.data_ok);
}

TEST_F(upload_pipe_test, choke_keeps_full_priority_peers_sending) {
    s.full_priority = true;
    pipe->choke();
    // A full priority peer is not told to stop. Its rate is set to 3072 and its next request is
    // still served at once.
    EXPECT_EQ(s.rates, std::vector<std::int32_t>{3072});
    EXPECT_TRUE(s.packets.empty());
    emule_upload_logic::on_part_request(pipe.get(), 0, 2000);
    EXPECT_EQ(s.sent.size(), 1u);

    s.full_priority = false;
    pipe->choke();
    EXPECT_EQ(s.packets, std::vector<std::string>{"out of parts"});
    emule_upload_logic::on_part_request(pipe.get(), 4000, 5000);
    // Without the priority the new request waits, so the count stays where it was.
    EXPECT_EQ(s.sent.size(), 1u);
}

TEST_F(upload_pipe_test, unchoke_connects_when_not_connected) {
    s.connected = false;
    pipe->unchoke();
    // With no connection there is nobody to tell, so the unchoke only connects. The accept goes
    // out with the second unchoke, once the link is up.
    EXPECT_EQ(s.connects, 1);
    EXPECT_TRUE(s.packets.empty());
    s.connected = true;
    pipe->unchoke();
    EXPECT_EQ(s.packets, std::vector<std::string>{"accept"});
}

TEST_F(upload_pipe_test, reads_that_complete_later_or_fail) {
    pipe->unchoke();
    // Set before the request, because an unchoked pipe starts reading inside on_part_request.
    s.manager.input.how = fake_input::mode::pending;
    emule_upload_logic::on_part_request(pipe.get(), 0, 200000);
    // One block is being read; nothing more starts meanwhile.
    EXPECT_EQ(pipe->send_next_block(), 0u);
    ASSERT_EQ(s.manager.input.pending.size(), 1u);
    s.manager.input.complete_one();
    // The finished read is sent from within the callback. The remaining 15680 bytes do not follow
    // by themselves; they wait for send_next_block.
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0], range(0, 184320));
    EXPECT_TRUE(s.data_ok);

    s.manager.input.how = fake_input::mode::fail;
    // The result is the size of the block that was tried, even though its read fails: 200000 -
    // 184320 = 15680. The failure itself shows up as error 90004.
    EXPECT_EQ(pipe->send_next_block(), 200000u - 184320u);
    ASSERT_EQ(s.events.errors.size(), 1u);
    EXPECT_EQ(s.events.errors[0], std::make_pair(90004u, std::string("read data failed!")));
}

TEST_F(upload_pipe_test, read_value_is_the_speed_or_all_ones_on_the_lan) {
    pipe->unchoke();
    s.same_lan = true;
    emule_upload_logic::on_part_request(pipe.get(), 0, 100);
    // Stops the test here if nothing was read, since back() on an empty vector is undefined.
    ASSERT_FALSE(s.manager.input.read_values.empty());
    EXPECT_EQ(s.manager.input.read_values.back(), 0xFFFFFFFFu);
    EXPECT_EQ(s.counters.counter[3], 100u);
}

TEST_F(upload_pipe_test, upload_request_answers) {
    // A complete source gets nothing.
    s.download_pipe = true;
    // A peer that already has the whole file has no use for a slot, so it is neither answered nor
    // queued.
    s.peer_percent = 100;
    emule_upload_logic::on_upload_request(pipe.get());
    EXPECT_TRUE(s.packets.empty());
    EXPECT_FALSE(pipe->is_queued());

    // Choked and not queued: the rate by class, queued, the rank.
    s.peer_percent = 50;
    s.anti_leech = 0;
    emule_upload_logic::on_upload_request(pipe.get());
    // Class 0 gives the rate 100. It is set in the same step that queues the pipe and sends the
    // rank.
    EXPECT_EQ(s.rates, std::vector<std::int32_t>{100});
    EXPECT_TRUE(pipe->is_queued());
    EXPECT_EQ(s.packets, std::vector<std::string>{"rank"});

    // Queued already: an accept only for full priority.
    emule_upload_logic::on_upload_request(pipe.get());
    // A repeated request from a queued peer sends no second rank.
    EXPECT_EQ(s.packets.size(), 1u);
    s.full_priority = true;
    emule_upload_logic::on_upload_request(pipe.get());
    EXPECT_EQ(s.packets.back(), "accept");

    emule_upload_logic::on_cancel_transfer(pipe.get());
    EXPECT_FALSE(pipe->is_queued());
}

// Lives on the stack, so the reference calls return a constant and never delete it.
class url_setter : public IStringSetter {
public:
    std::string text;
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT assign(std::uint32_t length, const char* characters) override {
        // The length is passed along, so the text need not end in a zero. Assigning replaces what
        // an earlier call left.
        text.assign(characters, length);
        return S_OK;
    }
};

TEST_F(upload_pipe_test, choke_pipe_slots) {
    url_setter first, second;
    // With no address known, each call makes up a different URL, even for the same pipe. As soon
    // as the link has one, that is returned unchanged.
    pipe->GetPeerUrl(&first);
    pipe->GetPeerUrl(&second);
    // rfind from position 0 can match only there, which makes it a prefix test.
    EXPECT_EQ(first.text.rfind("emule://0.0.0.0:", 0), 0u);
    EXPECT_NE(first.text, second.text);
    s.url = "emule://127.0.0.2:4662";
    pipe->GetPeerUrl(&first);
    EXPECT_EQ(first.text, "emule://127.0.0.2:4662");

    std::uint32_t value = 0;
    pipe->GetFileKind(&value);
    EXPECT_EQ(value, 1u);
    pipe->QueryValue7(&value);
    EXPECT_EQ(value, 300u);
    pipe->QueryValue28(&value);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // S_FALSE is a success code too, so yes and no are told apart by comparing with S_OK.
    EXPECT_EQ(pipe->IsChoked(), S_OK);
    EXPECT_EQ(pipe->IsQueued(), S_FALSE);
    EXPECT_EQ(pipe->IsFileComplete(), S_OK);
    void* face = nullptr;
    ASSERT_EQ(pipe->QueryInterface(IID_IChokePipe, &face), S_OK);
    // The pointer comes back as void*, so it has to be exactly the IChokePipe face for a caller to
    // cast it back.
    EXPECT_EQ(face, static_cast<IChokePipe*>(pipe.get()));
    // Gives back the reference that QueryInterface took.
    pipe->Release();
}

// The pipe with the stand-in host's choke service: the rank goes out at
// registration, the unchoke (and the accept) comes on a later turn.
TEST_F(upload_pipe_test, real_choke_service_unchokes_on_a_later_turn) {
    // Switched before the services are created, so that time in them moves only by advance_ms.
    kp_clock::use_manual();
    {
        // The choke service is built on io and declared after it, so it is destroyed first.
        host_io_service io;
        host_choke_service choke(io);
        // From here on, the upload logic registers its pipes with this service.
        choke_dispatcher::replace(choke.service());
        emule_upload_logic::on_upload_request(pipe.get());
        EXPECT_EQ(choke.registered_pipes(), 1u);
        EXPECT_EQ(s.packets, std::vector<std::string>{"rank"});
        // The only registered pipe gets rank 1.
        EXPECT_EQ(s.ranks, std::vector<std::uint32_t>{1});
        EXPECT_TRUE(pipe->is_choked());
        // The first poll runs what is already due. The second, one second later on the manual
        // clock, brings the unchoke.
        io.poll();
        io.advance_ms(1000);
        io.poll();
        EXPECT_FALSE(pipe->is_choked());
        EXPECT_EQ(s.packets.back(), "accept");
        emule_upload_logic::on_part_request(pipe.get(), 0, 1000);
        EXPECT_EQ(s.sent.size(), 1u);

        emule_upload_logic::on_cancel_transfer(pipe.get());
        EXPECT_EQ(choke.registered_pipes(), 0u);
        // Registered again (a choked pipe): it leaves the service when it
        // is deleted.
        pipe->choke();
        emule_upload_logic::on_upload_request(pipe.get());
        EXPECT_EQ(choke.registered_pipes(), 1u);
        // Deleting a registered pipe must take it out while the service still exists, or the
        // service would keep a dangling pointer.
        pipe.reset();
        EXPECT_EQ(choke.registered_pipes(), 0u);
        // The dispatcher lets go of the service before the service leaves its scope.
        choke_dispatcher::destroy();
    }
    kp_clock::use_real();
}

// The pipe's blocks through a real protocol handler: compressed for a peer
// that announces compression, plain for an archive, and zlib's own
// uncompress gives back the file's bytes.
class handler_link : public fake_link {
public:
    handler_link(link_state& s, emule_p2p_tcp_handler& handler) : fake_link(s), _handler(handler) {}
    void send_file_data(std::uint64_t start, std::uint32_t length, const std::uint8_t* bytes) override {
        _handler.send_file_data(start, length, bytes);
    }
    // As the link over a real peer: the blocks compressed ahead hold the
    // next.
    bool has_send_backlog() override { return _handler.is_compress_ahead_full() || fake_link::has_send_backlog(); }
    bool has_compressing_blocks() override { return _handler.has_compressing_blocks(); }
    void drop_unsent_data() override { _handler.drop_compressing_blocks(); }

private:
    emule_p2p_tcp_handler& _handler;
};

TEST(upload_pipe_handler, blocks_are_compressed_unless_the_name_is_an_archive) {
    using namespace peer_link_test;
    const std::string queue_rank = packet_bytes(0xE3, 0x5C, le32(1));
    struct name_case {
        const char* name;
        bool compressed;
    };
    for (const name_case c : {name_case{"movie.avi", true}, name_case{"backup.zip", false}}) {
        SCOPED_TRACE(c.name);
        scripted_link link;
        link.file.size = 10'000'000;
        link.file.name = c.name;
        // Both names run with compression announced, so the file name alone decides between the
        // two outcomes.
        link.peer.tags.set(emule_tag::make_u32(0xFA, 0x00100000));
        link.start();
        // The handler has to take in a packet and raise its event before the pipe is attached.
        ASSERT_TRUE(link.feed_until(queue_rank, 1 << 20, event_named("queue_rank")));
        link_state s;
        s.manager.size = link.file.size;
        s.manager.verified.assign(range(0, s.manager.size));
        std::unique_ptr<emule_upload_pipe> pipe;
        ASSERT_TRUE(link.run_until(
            [&] {
                // The pipe is created inside the action given to run_until and later released
                // through on_loop, so it is used only where its handler runs.
                pipe = std::make_unique<emule_upload_pipe>(std::make_unique<handler_link>(s, *link.handler));
                pipe->unchoke();
                // 200000 bytes are asked for, but nobody calls send_next_block, so exactly one
                // block of 184320 goes out.
                emule_upload_logic::on_part_request(pipe.get(), 4096, 4096 + 200000);
            },
            event_named("send_queue_empty")));
        std::string data;
        std::uint32_t packed_total = 0;
        for (const frame& f : link.sent_frames()) {
            // Other frames of the session are skipped; 0x40 carries packed data and 0x46 plain
            // data.
            if (f.opcode != 0x40 && f.opcode != 0x46) continue;
            EXPECT_EQ(f.opcode, c.compressed ? 0x40 : 0x46);
            ASSERT_GE(f.body.size(), 24u);
            // The position follows the first 16 bytes. Packed frames all repeat the start of their
            // block, 4096, while plain frames give the offset of their own bytes, so it moves on
            // with what has been collected.
            EXPECT_EQ(read_le(f.body, 16, 4), c.compressed ? 4096u : 4096u + data.size());
            // Each packed frame states the packed size of the entire block, which the joined
            // pieces must add up to.
            if (c.compressed) packed_total = static_cast<std::uint32_t>(read_le(f.body, 20, 4));
            data += f.body.substr(24);
        }
        std::string block(184320, '\0');
        if (c.compressed) {
            ASSERT_EQ(data.size(), packed_total);
            // Goes in as the room in the buffer and comes out as the number of bytes unpacked.
            uLongf length = block.size();
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(block.data()), &length,
                                 reinterpret_cast<const Bytef*>(data.data()), data.size()),
                      Z_OK);
            ASSERT_EQ(length, 184320u);
        } else {
            ASSERT_EQ(data.size(), 184320u);
            block = data;
        }
        // One flag for the block, so a mismatch is reported once and not for up to 184320 bytes.
        bool same = true;
        for (std::size_t i = 0; i < block.size(); ++i)
            if (static_cast<std::uint8_t>(block[i]) != file_byte(4096 + i)) same = false;
        EXPECT_TRUE(same);
        link.loop.on_loop([&] { pipe.reset(); });
    }
}

// A connection through a real protocol handler whose peer announces
// compression, the pool's results coming back on the test loop, and an
// upload pipe over it.
struct compressing_link {
    peer_link_test::scripted_link link;
    peer_link_test::pool_results_on_loop pool{link.loop};
    link_state s;
    std::unique_ptr<emule_upload_pipe> pipe;

    compressing_link() {
        link.file.size = 10'000'000;
        link.peer.tags.set(emule_tag::make_u32(0xFA, 0x00100000));
        s.manager.size = link.file.size;
        s.manager.verified.assign(range(0, s.manager.size));
    }
    ~compressing_link() {
        link.loop.on_loop([&] { pipe.reset(); });
    }
    // The connection up to its queue rank.
    bool start() {
        link.start();
        return link.feed_until(peer_link_test::packet_bytes(0xE3, 0x5C, peer_link_test::le32(1)), 1 << 20,
                               peer_link_test::event_named("queue_rank"));
    }
    // On the loop: the pipe, unchoked.
    void open_pipe() {
        pipe = std::make_unique<emule_upload_pipe>(std::make_unique<handler_link>(s, *link.handler));
        pipe->unchoke();
    }
    // The socket's send completions do not reach this pipe: it is driven as
    // they would drive it until every request is sent.
    bool drain() {
        bool done = false;
        for (int round = 0; round < 100 && !done; ++round) {
            if (!peer_link_test::settle_compress_pool(link.loop)) return false;
            link.loop.on_loop([&] {
                pipe->send_next_block();
                done = pipe->pending_requests().empty() && !link.handler->has_compressing_blocks();
            });
        }
        return done && peer_link_test::settle_compress_pool(link.loop);
    }
    std::vector<peer_link_test::frame> data_frames() {
        std::vector<peer_link_test::frame> data;
        for (const peer_link_test::frame& f : link.sent_frames())
            if (f.opcode == 0x40) data.push_back(f);
        return data;
    }
};

// Places of the shared pool taken by jobs of other connections, each held
// in its done call until released.
class held_pool_jobs {
public:
    explicit held_pool_jobs(std::size_t count) : _released(_release.get_future().share()) {
        for (std::uint64_t i = 0; i < count; ++i)
            ok = compress_pool::shared().submit(~i, ~i, std::vector<std::uint8_t>(100, 7), 9, 1000,
                                                [released = _released](std::uint64_t, compress_result&&) {
                                                    released.wait_for(std::chrono::seconds(60));
                                                }) &&
                 ok;
    }
    ~held_pool_jobs() { release(); }
    void release() {
        if (_open) return;
        _open = true;
        _release.set_value();
    }
    bool ok = true;

private:
    std::promise<void> _release;
    std::shared_future<void> _released;
    bool _open = false;
};

// The compressed packets of one block (their bodies after the hash, start
// and total) inflate to the file's bytes from `start`.
void expect_block(const std::vector<peer_link_test::frame>& frames, std::uint64_t start) {
    std::string packed;
    for (const peer_link_test::frame& f : frames) {
        ASSERT_GE(f.body.size(), 24u);
        EXPECT_EQ(peer_link_test::read_le(f.body, 16, 4), start);
        packed += f.body.substr(24);
    }
    std::string block(184320, '\0');
    uLongf length = block.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(block.data()), &length, reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
    ASSERT_EQ(length, 184320u);
    for (std::size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(block[i]), file_byte(start + i)) << i;
}

// With the compress pool: a request of four blocks puts three at the pool
// at once and the fourth waits for them; a choke drops the three so that
// nothing of them goes out, and after the unchoke the fourth goes out whole.
TEST(upload_pipe_handler, a_block_under_compression_is_held_and_dropped_on_choke) {
    compressing_link c;
    ASSERT_TRUE(c.start());
    c.link.loop.on_loop([&] {
        c.open_pipe();
        emule_upload_logic::on_part_request(c.pipe.get(), 0, 4 * 184320);
        EXPECT_TRUE(c.link.handler->is_compress_ahead_full());
        EXPECT_EQ(c.pipe->pending_requests().size(), 1u);
        EXPECT_EQ(c.pipe->send_next_block(), 0u) << "the fourth block waits for the three being compressed";
        c.pipe->choke();
        EXPECT_FALSE(c.link.handler->has_compressing_blocks());
    });
    ASSERT_TRUE(peer_link_test::settle_compress_pool(c.link.loop));
    EXPECT_TRUE(c.data_frames().empty());

    ASSERT_TRUE(
        c.link.run_until([&] { c.pipe->unchoke(); },
                         [&](const peer_link_test::event&) { return !c.link.handler->has_compressing_blocks(); }));
    ASSERT_TRUE(peer_link_test::settle_compress_pool(c.link.loop));
    expect_block(c.data_frames(), 3 * 184320);
}

// While the pool holds half the jobs it takes, a connection keeps only one
// block there and the rest of its request waits; once there is room again
// the blocks go out in order, each whole.
TEST(upload_pipe_handler, a_busy_pool_leaves_no_room_for_blocks_ahead) {
    compressing_link c;
    ASSERT_TRUE(c.start());
    held_pool_jobs others(compress_pool_max_jobs / 2);
    ASSERT_TRUE(others.ok);
    c.link.loop.on_loop([&] {
        c.open_pipe();
        emule_upload_logic::on_part_request(c.pipe.get(), 0, 4 * 184320);
        EXPECT_TRUE(c.link.handler->has_compressing_blocks());
        EXPECT_TRUE(c.link.handler->is_compress_ahead_full());
        std::uint64_t pending = 0;
        c.pipe->GetPendingRequestBytes(&pending);
        EXPECT_EQ(pending, 3 * 184320u) << "one block at the pool, none ahead";
    });
    others.release();
    ASSERT_TRUE(c.drain());
    std::vector<std::uint64_t> starts;
    for (const peer_link_test::frame& f : c.data_frames())
        if (starts.empty() || starts.back() != peer_link_test::read_le(f.body, 16, 4))
            starts.push_back(peer_link_test::read_le(f.body, 16, 4));
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 184320, 2 * 184320, 3 * 184320}));
}

// A full pool refuses the block: it waits on the kernel side, nothing of it
// compressed or sent within the call, and goes to the pool and out whole
// once the pool has room again.
TEST(upload_pipe_handler, a_block_that_finds_the_pool_full_waits_for_room) {
    compressing_link c;
    ASSERT_TRUE(c.start());
    held_pool_jobs others(compress_pool_max_jobs);
    ASSERT_TRUE(others.ok);
    c.link.loop.on_loop([&] {
        c.open_pipe();
        emule_upload_logic::on_part_request(c.pipe.get(), 184320, 2 * 184320);
        EXPECT_TRUE(c.link.handler->has_compressing_blocks());
        EXPECT_EQ(deferred_compress_jobs(), 1u);
    });
    EXPECT_TRUE(c.data_frames().empty()) << "not compressed within the call";
    others.release();
    ASSERT_TRUE(c.drain());
    EXPECT_EQ(deferred_compress_jobs(), 0u);
    expect_block(c.data_frames(), 184320);
}

}  // namespace
