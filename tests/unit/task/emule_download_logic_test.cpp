/*
 * Drives the download logic by hand and reads back what the fakes recorded. Sources enter through
 * the queue, a connect turn makes them into fake peers, and the tests then call the event handlers
 * a peer, server, Kad node or timer would trigger. A posted turn is merely counted by the fake
 * context, so nothing connects until a test calls connect_turn() or fires a timer. Time stands
 * still in the same way until a test moves context.now. The queue tests work on a bare
 * source_queue, and one test uses the kernel's real peer registry.
 */
#include "task/emule_download_logic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "emule/emule_peer.h"
#include "emule/emule_server_listener.h"
#include "task/emule_peer_registry.h"
#include "unit/task/download_logic_fakes.h"

using namespace download_logic_fakes;

namespace {

// An IPv4 address in network byte order (first number in the low byte).
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    // The first number lands in the low byte, so ip(127, 0, 0, 2) is 0x0200007F. Any address whose
    // last number is not zero is therefore at least 0x01000000 and counts as a high id in the
    // queue. Each number must stay below 256, or it spills into the next byte.
    return a | (b << 8) | (c << 16) | (d << 24);
}

// Gives each test a started logic without link sources, on a fresh fake context. Tests that need
// other start conditions build their own context and logic instead.
class emule_download_logic_test : public ::testing::Test {
protected:
    // The context exists before the logic it has to point at, so the target is set here, ahead of
    // start(). If start() fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        context.publisher_target = &logic;
        ASSERT_TRUE(logic.start({}));
    }

    // Carries the context's own file hash, so the source belongs to the file being downloaded.
    // Small numbers such as 10 act as low ids, ip(...) values as high ids.
    queued_source source(std::uint32_t client_id, std::uint16_t port = 4662) {
        queued_source s;
        s.file_hash = context.file_hash;
        s.client_id = client_id;
        s.port = port;
        return s;
    }
    // Queues one source and runs the connect turn; the new peer.
    fake_peer* connect_one(std::uint32_t client_id, std::uint16_t port = 4662) {
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a pointer. The peer stays owned by context.made, and callers just borrow
        // it. Taking the last entry relies on the queue having been empty before, so that this
        // source is the last one the turn turned into a peer.
        EXPECT_TRUE(logic.queue_source(source(client_id, port)));
        logic.connect_turn();
        EXPECT_FALSE(context.made.empty());
        return context.made.back().get();
    }

    // The order of these two members matters: the logic is built from the context, so the context
    // must be constructed first and destroyed last.
    fake_context context;
    emule_download_logic logic{context};
};

// --- the source queue ---

TEST(source_queue_test, holds_at_most_one_record_past_its_limit) {
    source_queue queue;
    queued_source low;
    low.client_id = 5;
    // The limit is tested before a record is added, not after. With 20000 records the size does
    // not yet exceed the limit, so one more goes in; at 20001 it does, and every further push
    // returns false.
    for (std::size_t i = 0; i < source_queue::max_queued; ++i) ASSERT_TRUE(queue.push(low));
    EXPECT_TRUE(queue.push(low)) << "20000 records still take one more";
    EXPECT_EQ(queue.size(), 20001u);
    EXPECT_FALSE(queue.push(low)) << "20001 records drop further sources";
    queued_source high = low;
    high.client_id = ip(1, 2, 3, 4);
    EXPECT_FALSE(queue.push(high)) << "the limit holds for the front too";
    EXPECT_EQ(queue.size(), 20001u);
}

TEST(source_queue_test, high_ids_and_transfer_peer_ids_go_to_the_front) {
    struct entry {
        std::uint32_t client_id;
        const char* transfer_peer_id;
        bool front;
    };
    // The border lies between the first two rows: 0x00FFFFFF is the largest low id and 0x01000000
    // the smallest high one. The row with id 7 shows that a transfer peer id is enough to move
    // even a low id to the front.
    const entry table[] = {
        {0x00FFFFFF, "", false},         {0x01000000, "", true}, {ip(10, 0, 0, 1), "", true},
        {7, "peer-of-our-family", true}, {0, "", false},
    };
    for (const entry& e : table) {
        source_queue queue;
        queued_source back;
        // Id 1 appears in no table row, so comparing the front's id with the row's id tells
        // whether the new record went ahead of this one or behind it.
        back.client_id = 1;
        queue.push(back);
        queued_source s;
        s.client_id = e.client_id;
        s.transfer_peer_id = e.transfer_peer_id;
        queue.push(s);
        EXPECT_EQ(queue.front().client_id == e.client_id, e.front) << std::hex << e.client_id;
    }
}

TEST(source_queue_test, a_zero_or_malformed_user_hash_is_forgotten) {
    // The lengths 5 and 17 miss the required 16 bytes from both sides. The record itself is still
    // queued in each case; it loses the hash alone.
    const std::string table[] = {std::string(16, '\0'), std::string(5, 'a'), std::string(17, 'a')};
    for (const std::string& hash : table) {
        source_queue queue;
        queued_source s;
        s.user_hash = hash;
        queue.push(s);
        EXPECT_TRUE(queue.front().user_hash.empty()) << hash.size();
    }
    source_queue queue;
    queued_source s;
    s.user_hash = std::string(16, 'h');
    queue.push(s);
    EXPECT_EQ(queue.front().user_hash, std::string(16, 'h'));
}

// --- connect turns ---

TEST_F(emule_download_logic_test, a_turn_makes_at_most_twenty_peers_and_posts_the_next) {
    // The 45 records drain as 20, 20 and 5. The first push posts turn one, the first two runs
    // leave 25 and 5 records and post turns two and three, and the last run leaves nothing and
    // posts none.
    for (std::uint32_t i = 0; i < 45; ++i) logic.queue_source(source(100 + i));
    EXPECT_EQ(context.posted_turns, 1) << "only the queue's first record posts a turn";
    logic.connect_turn();
    ASSERT_EQ(context.resource_batches.size(), 1u);
    EXPECT_EQ(context.resource_batches[0].size(), 20u);
    EXPECT_EQ(logic.queue().size(), 25u);
    EXPECT_EQ(context.posted_turns, 2);
    logic.connect_turn();
    logic.connect_turn();
    EXPECT_EQ(context.made.size(), 45u);
    EXPECT_TRUE(logic.queue().empty());
    EXPECT_EQ(context.posted_turns, 3) << "an emptied queue posts no further turn";
    EXPECT_EQ(context.list.size(), 45u);
}

TEST_F(emule_download_logic_test, a_high_id_queued_after_low_ids_is_connected_first) {
    logic.queue_source(source(10));
    logic.queue_source(source(11));
    logic.queue_source(source(ip(127, 0, 0, 9)));
    logic.connect_turn();
    ASSERT_EQ(context.made.size(), 3u);
    EXPECT_EQ(context.made[0]->client_id, ip(127, 0, 0, 9));
    EXPECT_EQ(context.made[1]->client_id, 10u);
}

TEST_F(emule_download_logic_test, turns_back_off_while_the_host_has_too_many_pipes) {
    // 1201 is one pipe more than the limit allows. The turn then starts the back-off and makes
    // nothing, but the source stays queued, so it is not lost.
    context.pipe_count = 1201;
    logic.queue_source(source(ip(127, 0, 0, 2)));
    logic.connect_turn();
    EXPECT_TRUE(logic.is_backing_off());
    EXPECT_TRUE(context.made.empty()) << "no peer while the pipe count exceeds dispatch_max_pipes";
    EXPECT_EQ(logic.queue().size(), 1u);

    // While the back-off is pending a posted turn runs normally.
    logic.connect_turn();
    // The pipe count is still 1201 here, so the peer exists because a turn run during a pending
    // back-off does not test the count again.
    EXPECT_EQ(context.made.size(), 1u);

    context.pipe_count = 1200;
    logic.queue_source(source(ip(127, 0, 0, 3)));
    // No connect_turn() call follows, so the second peer can come from nothing but the turn that
    // the timer handler runs itself.
    logic.on_timer(emule_download_logic::timer_backoff);
    EXPECT_FALSE(logic.is_backing_off());
    EXPECT_EQ(context.made.size(), 2u) << "the end of the back-off runs a turn; 1200 pipes is not over the limit";
}

TEST_F(emule_download_logic_test, the_local_client_never_becomes_a_peer) {
    // Three sources each match the local client in one way: by id and port together, by user hash,
    // or by transfer peer id. Any one match is enough to drop the source.
    queued_source same_address = source(context.local_id, context.local_port);
    queued_source same_hash = source(ip(127, 0, 0, 5));
    same_hash.user_hash = context.local_hash;
    queued_source same_peer_id = source(ip(127, 0, 0, 6));
    same_peer_id.transfer_peer_id = "local-peer-id";
    // The same id with another port is a different client, for instance a second one behind the
    // same address, so this source must survive.
    queued_source other_port = source(context.local_id, 4663);
    for (const queued_source& s : {same_address, same_hash, same_peer_id, other_port}) logic.queue_source(s);
    logic.connect_turn();
    ASSERT_EQ(context.made.size(), 1u);
    EXPECT_EQ(context.made[0]->port, 4663);
}

TEST_F(emule_download_logic_test, a_known_peer_of_another_task_is_recorded_not_made) {
    fake_peer elsewhere;
    // The fake looks up peers of other tasks by client id and port, so this key has to equal the
    // pair that source() fills in below.
    context.other_tasks[{ip(127, 0, 0, 7), 4662}] = &elsewhere;
    logic.queue_source(source(ip(127, 0, 0, 7)));
    logic.connect_turn();
    EXPECT_TRUE(context.made.empty());
    EXPECT_EQ(context.a4af.count(&elsewhere), 1u);
}

TEST_F(emule_download_logic_test, link_sources_are_queued_at_start) {
    // The fixture's logic was already started with an empty list, so link sources need a context
    // and a logic of their own.
    fake_context other;
    emule_download_logic started{other};
    ASSERT_TRUE(started.start({{ip(127, 0, 0, 2), 5000}, {ip(127, 0, 0, 3), 5001}}));
    EXPECT_EQ(started.queue().size(), 2u);
    EXPECT_EQ(started.queue().front().source_type, source_link);
    started.connect_turn();
    ASSERT_EQ(other.made.size(), 2u);
    EXPECT_EQ(other.made[0]->port, 5001) << "high ids go to the front: the later one first";
    EXPECT_EQ(other.made[1]->port, 5000);
}

TEST(emule_download_logic_start_test, an_incomplete_file_without_a_dispatcher_is_refused) {
    fake_context context;
    context.dispatcher = false;
    emule_download_logic logic{context};
    EXPECT_FALSE(logic.start({}));
    // The same logic may be started again after a refusal. Completeness is read anew at that
    // second start, and the dispatcher is still absent.
    context.data.complete = true;
    EXPECT_TRUE(logic.start({})) << "a complete file only serves";
    EXPECT_TRUE(logic.is_complete());
}

// --- received data ---

TEST_F(emule_download_logic_test, data_outside_the_file_or_the_request_is_dropped_uncounted) {
    // Every row differs in where the block lies, and a block counts as taken just when it lies
    // wholly inside both the file and what the pipe requested. The overflow row starts at 2^64 -
    // 11, so adding 100 wraps round to 89, and an end computed that way would seem to be inside
    // the file. The straddling row ends at 62000, past the request's end at 61440, and is refused
    // whole, not trimmed.
    struct entry {
        const char* what;
        std::uint64_t start;
        std::uint32_t length;
        bool taken;
    };
    // The pipe requested [0, 61440) and the last bytes of the 3000000-byte
    // file, [2990000, 3000000).
    const entry table[] = {
        {"inside the first request", 0, 10240, true},
        {"the whole tail request", 2990000, 10000, true},
        {"past the end of the file", 2995000, 10000, false},
        {"wholly past the end", 3000000, 100, false},
        {"an end that overflows", ~std::uint64_t{0} - 10, 100, false},
        {"never requested", 100000, 1000, false},
        {"straddling the request's end", 61000, 1000, false},
        {"empty", 0, 0, false},
    };
    const std::uint8_t bytes[10240] = {};
    for (const entry& e : table) {
        // A new context and logic for each row keep the write, credit and byte counts of one row
        // out of the next.
        fake_context world;
        emule_download_logic fresh{world};
        ASSERT_TRUE(fresh.start({}));
        fresh.queue_source(source(ip(127, 0, 0, 2)));
        fresh.connect_turn();
        fake_peer* peer = world.made.back().get();
        // Credits are booked under the user hash, so it has to be set before the data arrives.
        peer->user_hash = std::string(16, 'u');
        peer->requested.add_range(range(0, 61440));
        peer->requested.add_range(range(2990000, 10000));
        peer->assigned = peer->requested;

        std::vector<std::uint8_t> data(std::max<std::uint32_t>(e.length, 1));
        // The empty row also passes a valid pointer, so its rejection must come from the zero
        // length.
        fresh.on_data(peer, e.start, e.length != 0 ? data.data() : bytes, e.length);

        const std::size_t expected = e.taken ? 1 : 0;
        EXPECT_EQ(world.data.writes.size(), expected) << e.what;
        EXPECT_EQ(peer->received.size(), expected) << e.what;
        // Looking up a missing entry yields zero, so the same comparison covers rows for which
        // nothing was booked.
        EXPECT_EQ(world.credits[peer->user_hash], e.taken ? e.length : 0u) << e.what;
        EXPECT_EQ(world.resource_bytes[peer], e.taken ? e.length : 0u) << e.what;
        if (e.taken) {
            EXPECT_EQ(world.data.writes[0].block, range(e.start, e.length));
            // The resource id is built from the peer's address and port. The corruption tests
            // below name peers in the same form.
            EXPECT_EQ(world.data.writes[0].resource_id, "emule://127.0.0.2:4662");
        }
    }
}

TEST_F(emule_download_logic_test, a_block_already_delivered_is_not_taken_twice) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    peer->requested.add_range(range(0, 61440));
    const std::vector<std::uint8_t> data(10240);
    logic.on_data(peer, 0, data.data(), 10240);
    logic.on_data(peer, 0, data.data(), 10240);
    EXPECT_EQ(context.data.writes.size(), 1u) << "the pipe no longer requests what it received";
}

TEST_F(emule_download_logic_test, data_without_a_pipe_is_dropped) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    // The request added next would cover the block, so the missing pipe is the one reason left for
    // dropping it.
    peer->has_pipe = false;
    peer->requested.add_range(range(0, 61440));
    const std::vector<std::uint8_t> data(100);
    logic.on_data(peer, 0, data.data(), 100);
    EXPECT_TRUE(context.data.writes.empty());
}

TEST_F(emule_download_logic_test, a_full_output_stops_requests_and_little_left_asks_for_ranges) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    peer->requested.add_range(range(0, 61440));
    peer->assigned.add_range(range(0, 200000));
    const std::vector<std::uint8_t> data(10240);
    // This leaves 200000 - 10240 = 189760 bytes assigned, enough that the logic does not ask for
    // more ranges.
    logic.on_data(peer, 0, data.data(), 10240);
    EXPECT_TRUE(std::find(peer->sink_calls.begin(), peer->sink_calls.end(), pipe_sink_call::ranges_wanted) ==
                peer->sink_calls.end())
        << "189760 bytes are still assigned";

    // The second argument of range is a length, so this assigns [10240, 71680). The next block
    // takes 10240 bytes off it and leaves 51200, few enough for the logic to want more ranges.
    peer->assigned = range_queue(range(10240, 61440));
    // The output is marked full before the block arrives. The block is still accepted, and the
    // effect is that the peer stops requesting and the context gets one message.
    context.output_full = true;
    logic.on_data(peer, 10240, data.data(), 10240);
    EXPECT_TRUE(peer->requests_stopped);
    EXPECT_EQ(context.messages, std::vector<std::uint32_t>{149});
    EXPECT_EQ(peer->sink_calls.back(), pipe_sink_call::ranges_wanted);
}

TEST_F(emule_download_logic_test, a_ranges_notice_is_written_without_data_inside_the_file) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    logic.on_ranges_notice(peer, 61440, 61440);
    // The first notice ends at 122880, inside the file. This one would end at 3060440, past the
    // 3000000 bytes, and is dropped whole, which leaves one write.
    logic.on_ranges_notice(peer, 2999000, 61440);
    ASSERT_EQ(context.data.writes.size(), 1u);
    EXPECT_FALSE(context.data.writes[0].with_data);
    EXPECT_TRUE(context.credits.empty()) << "a notice credits nobody";
}

// --- peers leaving ---

TEST_F(emule_download_logic_test, a_removed_peer_leaves_every_record) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    peer->user_hash = std::string(16, 'u');
    // The hash was assigned directly, after the peer had entered the list under its address key.
    // The list must be rekeyed before the hello so that both agree on the key.
    context.rekey_in_list(peer);
    logic.on_hello(peer);
    ASSERT_TRUE(logic.has_peer_record(peer));

    logic.on_peer_removed(peer);
    EXPECT_FALSE(logic.has_peer_record(peer));
    EXPECT_FALSE(context.is_in_list(peer));
    EXPECT_EQ(context.detached, std::vector<emule_p2p_peer*>{peer});
    EXPECT_EQ(context.deleted.count(peer), 1u);
    EXPECT_EQ(context.resource_states[peer], 4u);
    EXPECT_EQ(logic.peer_record_count(), 0u);
}

// The kernel's own peer record and registry: a destroyed peer leaves no
// A4AF entry behind for a later peer at the same address to inherit.
TEST(emule_download_logic_registry_test, a_destroyed_peer_leaves_no_a4af_entry) {
    // The registry is shared by the whole process, so an entry left here would also be visible to
    // later tests.
    emule_peer_registry* registry = emule_peer_registry::instance();
    auto* peer = new emule_peer(ip(127, 0, 0, 2), 4662, nullptr, source_link);
    // The registry is asked through the base pointer, which is taken while the peer is alive.
    // After the delete it serves purely as a lookup key and must not be dereferenced.
    emule_p2p_peer* face = peer;
    registry->record_other_source(face, std::string(16, '\x33'));
    ASSERT_EQ(registry->get_other_sources(face).size(), 1u);
    delete peer;
    EXPECT_TRUE(registry->get_other_sources(face).empty());
}

TEST_F(emule_download_logic_test, stop_forgets_every_peer_record) {
    connect_one(ip(127, 0, 0, 2));
    connect_one(ip(127, 0, 0, 3));
    EXPECT_EQ(logic.peer_record_count(), 2u);
    logic.stop();
    EXPECT_EQ(logic.peer_record_count(), 0u);
    EXPECT_TRUE(logic.queue().empty());
}

TEST_F(emule_download_logic_test, a_peer_replaced_in_the_list_is_dropped_through_the_posted_deletion) {
    fake_peer* old_peer = connect_one(ip(127, 0, 0, 2));
    // A handed-over peer with the same address key arrives.
    auto arriving = std::make_unique<fake_peer>();
    // Neither peer has a user hash, so client id and port alone form the key, and equal values
    // make the two collide in the list. The test owns the newcomer itself, and it never appears in
    // context.made.
    arriving->client_id = ip(127, 0, 0, 2);
    arriving->port = 4662;
    logic.on_peer_added(arriving.get());
    EXPECT_EQ(context.removed_notices, std::vector<emule_p2p_peer*>{old_peer});
    EXPECT_EQ(context.detached, std::vector<emule_p2p_peer*>{old_peer}) << "withdrawn from the dispatcher first";
    EXPECT_FALSE(logic.has_peer_record(old_peer));
    // The key computed from the old peer now finds the new one: the place in the list was handed
    // over, not emptied.
    EXPECT_EQ(context.find_in_list(fake_context::key_of(old_peer)), arriving.get());
    EXPECT_EQ(context.attached, std::vector<emule_p2p_peer*>{arriving.get()});
}

TEST_F(emule_download_logic_test, a_second_hello_under_a_known_hash_keeps_the_peer_past_its_hello) {
    fake_peer* first = connect_one(ip(127, 0, 0, 2));
    fake_peer* second = connect_one(ip(127, 0, 0, 3));
    first->user_hash = std::string(16, 'u');
    // A namesake is looked up in the list by user hash. As this peer got its hash without a hello,
    // the list has to be told by hand, or the second peer's hello would find no one.
    context.rekey_in_list(first);
    first->state = peer_hello_done;
    second->user_hash = std::string(16, 'u');
    logic.on_hello(second);
    EXPECT_EQ(context.removed_notices, std::vector<emule_p2p_peer*>{second});
    EXPECT_EQ(context.find_in_list(std::string(16, 'u')), first);

    // One whose namesake never finished its hello replaces it.
    fake_peer* third = connect_one(ip(127, 0, 0, 4));
    // Setting the state back makes the listed peer one that never completed its hello. The
    // decision then turns round: the listed peer is removed and the newcomer takes over the hash.
    first->state = peer_no_hello;
    third->user_hash = std::string(16, 'u');
    logic.on_hello(third);
    EXPECT_EQ(context.removed_notices.back(), first);
    EXPECT_EQ(context.find_in_list(std::string(16, 'u')), third);
}

TEST_F(emule_download_logic_test, a_hello_within_the_reask_guard_asks_nothing) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    logic.on_hello(peer);
    EXPECT_EQ(std::count(peer->actions.begin(), peer->actions.end(), peer_action::file_request), 1);
    // The guard is 600000 ms counted from the last file request, not from the last hello. The
    // hello at 599999 ms asks nothing and does not move the start, so a hello 1 ms later is
    // allowed to ask again.
    context.now += 599999;
    logic.on_hello(peer);
    EXPECT_EQ(std::count(peer->actions.begin(), peer->actions.end(), peer_action::file_request), 1);
    context.now += 1;
    logic.on_hello(peer);
    EXPECT_EQ(std::count(peer->actions.begin(), peer->actions.end(), peer_action::file_request), 2);
}

// --- retries of failed connections ---

// A source whose connection is refused (closed before its hello) is connected
// again after 5 s, then 10 s, 20 s, 40 s and every 60 s, for as long as the
// download runs; a hello starts the count anew, an incoming peer is left to
// call again, and a removed peer is forgotten.
TEST_F(emule_download_logic_test, a_refused_source_is_tried_again_with_a_back_off) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    const auto connects = [&] { return std::count(peer->actions.begin(), peer->actions.end(), peer_action::connect); };
    // Runs the connect timer every second for `seconds`; the connects made.
    const auto run = [&](int seconds) {
        // Counting the difference keeps connects made before this run out of the result.
        const auto before = connects();
        for (int i = 0; i < seconds; ++i) {
            context.now += 1000;
            logic.on_timer(emule_download_logic::timer_connect);
        }
        return connects() - before;
    };
    // Counted from this close, the attempts fall at 5, 15, 35 and 75 s, and then every 60 s from
    // 135 s to 675 s, which makes the 10 of the last run. An attempt is due as soon as its delay
    // is reached, so the fifth one-second tick already makes the first.
    logic.on_closed(peer);
    EXPECT_EQ(run(4), 0);
    EXPECT_EQ(run(1), 1) << "5 s after the refusal";
    logic.on_closed(peer);  // the attempt failed too
    EXPECT_EQ(run(9), 0);
    EXPECT_EQ(run(1), 1) << "10 s later";
    // Each attempt sets the time of the next one itself, so the schedule goes on even when no
    // close is reported.
    EXPECT_EQ(run(20), 1) << "20 s later, also without a close in between";
    EXPECT_EQ(run(40), 1);
    EXPECT_EQ(run(600), 10) << "then every 60 s";

    // A hello starts the count anew; a transfer that drops is tried again
    // after 5 s.
    logic.on_hello(peer);
    // The hello takes the peer off the schedule, so even two minutes of ticks make no attempt
    // until another close is reported.
    EXPECT_EQ(run(120), 0);
    peer->state = peer_transferring;
    logic.on_closed(peer);
    // A peer lost in mid-transfer falls back to the queued state and keeps its place in the
    // conversation. The following attempt comes after 5 s instead of 60, which shows that the
    // delay was reset.
    EXPECT_EQ(peer->state, peer_queued);
    EXPECT_EQ(run(5), 1);

    // A connected peer is not connected again; a removed one is forgotten.
    peer->connected = true;
    // After the attempt just made the next would be due in 10 s, so the 60 s pass that time, and
    // the connected flag is what holds the attempt back.
    EXPECT_EQ(run(60), 0);
    logic.on_peer_removed(peer);
    EXPECT_EQ(logic.retries().size(), 0u);

    fake_peer* incoming = connect_one(ip(127, 0, 0, 3));
    // The peer is made through the ordinary queue and marked as incoming afterwards, which works
    // because the source type is read when the connection closes.
    incoming->source_type = source_incoming;
    logic.on_closed(incoming);
    EXPECT_EQ(logic.retries().size(), 0u) << "a peer that called us calls again itself";
}

// --- the conversation ---

TEST_F(emule_download_logic_test, a_peer_goes_from_hello_to_transfer) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    // The handlers are called in the order of a real conversation, and each step builds on the
    // state left by the one before: hello sent, hello done, queued, transferring.
    logic.on_connected(peer);
    EXPECT_EQ(peer->actions.front(), peer_action::hello);
    logic.on_hello(peer);
    EXPECT_EQ(peer->state, peer_hello_done);
    // The offer has to include something still missing. With nothing verified yet, offering the
    // whole file makes the logic ask for an upload slot.
    peer->offered = range_queue(range(0, context.file_size));
    logic.on_file_status(peer);
    EXPECT_EQ(peer->state, peer_queued);
    EXPECT_EQ(peer->actions.back(), peer_action::start_upload_request);
    logic.on_upload_accepted(peer);
    EXPECT_EQ(peer->state, peer_transferring);
    EXPECT_FALSE(peer->upload_waiting);
    EXPECT_EQ(peer->sink_calls.back(), pipe_sink_call::ranges_wanted);
}

TEST_F(emule_download_logic_test, a_peer_with_nothing_we_lack_is_not_needed) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    // The verified range covers all of the peer's [0, 3000000), so there is nothing to fetch and
    // no upload request may go out.
    context.data.verified = range_queue(range(0, 9728000));
    peer->offered = range_queue(range(0, 3000000));
    logic.on_file_status(peer);
    EXPECT_EQ(peer->state, peer_not_needed);
    EXPECT_TRUE(peer->actions.empty() || std::find(peer->actions.begin(), peer->actions.end(),
                                                   peer_action::start_upload_request) == peer->actions.end());
}

// --- verification ---

TEST_F(emule_download_logic_test, corrupt_ranges_are_booked_once_and_cleared_by_verification) {
    // A range reported with a single id puts the blame on that id. The second report of the same
    // range adds another culprit but no second entry to the corrupt list.
    logic.on_range_corrupt(range(0, 184320), {"emule://127.0.0.2:4662"});
    logic.on_range_corrupt(range(0, 184320), {"emule://127.0.0.3:4662"});
    logic.on_range_corrupt(range(184320, 184320), {"a", "b"});
    EXPECT_EQ(logic.get_corrupt_ranges(), (std::vector<range>{range(0, 184320), range(184320, 184320)}));
    EXPECT_FALSE(logic.is_resource_clear(range(0, 184320), "emule://127.0.0.2:4662"));
    EXPECT_FALSE(logic.is_resource_clear(range(0, 184320), "emule://127.0.0.3:4662"));
    EXPECT_TRUE(logic.is_resource_clear(range(184320, 184320), "a")) << "two ids blame nobody";
    // Every report is passed on to the context, the repeated one included, so there are three
    // error ranges for two distinct corrupt ranges.
    EXPECT_EQ(context.error_ranges.size(), 3u);
    EXPECT_EQ(context.error_ranges[0], range_queue(range(0, 184320)));

    // The verified range contains both [0, 184320) and [184320, 368640). It clears the corrupt
    // list and the blame laid on the peers for those blocks.
    logic.on_range_verified(range(0, 9728000));
    EXPECT_TRUE(logic.get_corrupt_ranges().empty());
    EXPECT_TRUE(logic.is_resource_clear(range(0, 184320), "emule://127.0.0.2:4662"));
}

TEST_F(emule_download_logic_test, a_corrupt_range_is_no_longer_received_by_any_pipe) {
    fake_peer* first = connect_one(ip(127, 0, 0, 2));
    fake_peer* second = connect_one(ip(127, 0, 0, 3));
    // Without a pipe there is nothing that could still receive the range, so this peer must not be
    // told to forget it.
    second->has_pipe = false;
    logic.on_range_corrupt(range(9728000, 9728000), {"a", "b"});
    EXPECT_EQ(first->forgotten, std::vector<range>{range(9728000, 9728000)});
    EXPECT_TRUE(second->forgotten.empty());
}

TEST_F(emule_download_logic_test, completion_lets_go_of_peers_that_hold_the_whole_file) {
    fake_peer* whole = connect_one(ip(127, 0, 0, 2));
    fake_peer* partial = connect_one(ip(127, 0, 0, 3));
    fake_peer* gone = connect_one(ip(127, 0, 0, 4));
    // The third peer is left unconnected on purpose. Completion drops it for that reason, while
    // the connected peer with 40 percent stays, as it can still be served.
    whole->connected = partial->connected = true;
    whole->percent = 100;
    partial->percent = 40;
    whole->state = peer_transferring;
    logic.on_complete();
    EXPECT_EQ(context.completions, 1);
    EXPECT_TRUE(logic.is_complete());
    // The fake merely records a deletion, so the peer object can still be read after the logic has
    // let it go.
    EXPECT_EQ(whole->actions.back(), peer_action::cancel_transfer);
    EXPECT_EQ(context.deleted.count(whole), 1u);
    EXPECT_EQ(context.deleted.count(gone), 1u) << "a peer whose connection is down goes";
    EXPECT_EQ(context.deleted.count(partial), 0u);

    const std::vector<std::uint8_t> data(100);
    // The request covers the block exactly, so completeness is what makes the logic refuse the
    // data.
    partial->requested.add_range(range(0, 100));
    logic.on_data(partial, 0, data.data(), 100);
    EXPECT_TRUE(context.data.writes.empty()) << "a complete file takes no data";
}

TEST_F(emule_download_logic_test, aich_requests_are_answered_for_a_complete_file_and_our_root_only) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    // With parts of 9728000 bytes this size gives parts 0, 1 and 2. Part 2 starts at 19456000 and
    // has 544000 bytes left, while part 3 would start at 29184000, past the end.
    context.file_size = 20000000;
    const std::string root(20, 'a');
    context.data.aich_root = root;
    logic.on_aich_request(peer, context.file_hash, 0, root);
    EXPECT_TRUE(peer->aich_answers.empty()) << "the file is not complete";

    context.data.complete = true;
    // From here each call departs from a valid request in one point, first the root and then the
    // part number, before the fully valid one is made.
    logic.on_aich_request(peer, context.file_hash, 0, std::string(20, 'b'));
    EXPECT_TRUE(peer->aich_answers.empty()) << "another AICH root";
    logic.on_aich_request(peer, context.file_hash, 3, root);
    EXPECT_TRUE(peer->aich_answers.empty()) << "a part past the end of the file";

    logic.on_aich_request(peer, context.file_hash, 2, root);
    ASSERT_EQ(peer->aich_answers.size(), 1u);
    EXPECT_EQ(peer->aich_answers[0].first, 2);
    ASSERT_EQ(context.data.recovery_asked.size(), 1u);
    EXPECT_EQ(context.data.recovery_asked[0], range(19456000, 544000)) << "the last part is cut at the file size";
}

// --- secure identification ---

TEST_F(emule_download_logic_test, a_signature_decides_the_peers_identification) {
    fake_peer* peer = connect_one(ip(127, 0, 0, 2));
    const std::uint8_t good[] = {'g', 'o', 'o', 'd'};
    const std::uint8_t bad[] = {'b', 'a', 'd'};
    logic.on_signature(peer, good, sizeof good, 0);
    EXPECT_EQ(peer->identified, 0) << "no key known: ignored";
    // A signature can be judged only once the peer's public key is known, so the key is set before
    // the next attempt.
    peer->public_key = "key";
    logic.on_signature(peer, bad, sizeof bad, 0);
    EXPECT_EQ(peer->identified, 4);
    // A failed check is not final: a later good signature replaces the result 4 with 3.
    logic.on_signature(peer, good, sizeof good, 0);
    EXPECT_EQ(peer->identified, 3);
    peer->state = peer_transferring;
    logic.on_signature(peer, bad, sizeof bad, 0);
    EXPECT_EQ(peer->identified, 3) << "ignored while transferring";
}

TEST_F(emule_download_logic_test, a_corrupt_part_goes_to_repair) {
    logic.on_part_corrupt(range(9728000, 9728000));
    EXPECT_EQ(context.data.ich_parts, std::vector<range>{range(9728000, 9728000)});
}

}  // namespace

// --- the server link ---

// With a server face the logic joins the server events while it runs: a
// login offers the file and asks for its sources, a found source of the
// file is queued as a server source, one of another file is dropped, and
// the stop leaves the events.
TEST(emule_download_logic_server, a_running_logic_hears_the_server_and_leaves_it_at_stop) {
    fake_context context;
    fake_server server;
    // The logic receives its collaborators through this set of faces at construction, so the
    // server must be added before the logic is built.
    download_logic_faces faces = context;
    faces.server = &server;
    emule_download_logic logic{faces};
    ASSERT_TRUE(logic.start({}));
    ASSERT_EQ(server.listeners.size(), 1u);
    EXPECT_EQ(server.offers, 0) << "not logged in at start";
    EXPECT_EQ(server.source_requests, 0);

    server.connected = true;
    // The event is raised through the registered listener and not on the logic directly, which
    // also checks that start() registered one able to handle it.
    server.listeners[0]->on_connected("127.0.0.9", 4661);
    EXPECT_EQ(server.offers, 1);
    EXPECT_EQ(server.source_requests, 1);

    // Both ids are compared as 128-bit numbers, and this one is read from the 16 raw bytes of the
    // file hash.
    const kademlia_uint128 file(reinterpret_cast<const std::uint8_t*>(context.file_hash.data()));
    const kademlia_uint128 other(std::uint8_t{9});
    const kademlia_uint128 no_user;
    // The source of the other file comes first and has an address of its own, so it would show up
    // as a second peer if it were queued.
    server.listeners[0]->on_found_source(other, ip(127, 0, 0, 6), 4662, ip(127, 0, 0, 9), 4661, 0, no_user);
    server.listeners[0]->on_found_source(file, ip(127, 0, 0, 5), 4663, ip(127, 0, 0, 9), 4661, 0, no_user);
    logic.connect_turn();
    ASSERT_EQ(context.made.size(), 1u);
    EXPECT_EQ(context.made[0]->client_id, ip(127, 0, 0, 5));
    EXPECT_EQ(context.made[0]->port, 4663);
    EXPECT_EQ(context.made[0]->source_type, 0u);

    logic.stop();
    EXPECT_TRUE(server.listeners.empty());
    EXPECT_TRUE(context.kad_listeners.empty());
}

// --- Kad ---

// The logic hears Kad while it runs; a connected node gets the file's
// source search at start and again on each connection.
TEST_F(emule_download_logic_test, kad_source_search_at_start_and_on_connection) {
    ASSERT_EQ(context.kad_listeners.size(), 1u);
    EXPECT_TRUE(context.announced.empty()) << "not connected at start";
    // This overload without a peer is the Kad node's event. The one taking a peer belongs to the
    // peer conversation.
    logic.on_connected();
    ASSERT_EQ(context.announced.size(), 1u);
    EXPECT_EQ(context.announced[0], std::make_pair(context.file_hash, true));
    logic.stop();
    EXPECT_TRUE(context.kad_listeners.empty());

    fake_context connected;
    // The connection state is read during start(), so it must be set before the logic is started.
    connected.kad_connected = true;
    emule_download_logic other{connected};
    ASSERT_TRUE(other.start({}));
    ASSERT_EQ(connected.announced.size(), 1u);
    EXPECT_TRUE(connected.announced[0].second);
}

// A source result's tags become a Kad source: 0xFE (IPv4, host order) as
// the client id in network order, 0xFD the TCP port, the source id as
// user hash, 0xFC the Kad port; results of another file or without an
// address are dropped.
TEST_F(emule_download_logic_test, kad_source_results_are_queued) {
    emule_tag_list tags(emule_tag_list::count_u8);
    tags.set(emule_tag::make_u8(std::uint8_t{0xFF}, 1));
    tags.set(emule_tag::make_u32(std::uint8_t{0xFE}, 0x7F000005));
    tags.set(emule_tag::make_u16(std::uint8_t{0xFD}, 4665));
    tags.set(emule_tag::make_u16(std::uint8_t{0xFC}, 4672));
    // The peer id travels as hexadecimal text in either letter case: "0A0b" becomes the two bytes
    // 0x0A and 0x0B.
    tags.set(emule_tag::make_string(std::uint8_t{0xD2}, "0A0b"));
    kademlia_uint128 file;
    file.assign_string(context.file_hash);
    const std::string user(16, '\x42');
    logic.on_source_results(user, kademlia_uint128(std::uint8_t{9}), tags, 3);
    emule_tag_list no_port(emule_tag_list::count_u8);
    no_port.set(emule_tag::make_u32(std::uint8_t{0xFE}, 0x7F000005));
    // This result names the right file and has an address but no TCP port, and it is dropped as
    // well, since a peer cannot be connected without one.
    logic.on_source_results(user, file, no_port, 3);
    logic.on_source_results(user, file, tags, 3);
    logic.connect_turn();
    ASSERT_EQ(context.made.size(), 1u);
    EXPECT_EQ(context.made[0]->client_id, ip(127, 0, 0, 5));
    EXPECT_EQ(context.made[0]->port, 4665);
    EXPECT_EQ(context.made[0]->user_hash, user);
    EXPECT_EQ(context.made[0]->source_type, 1u);
    EXPECT_EQ(context.made[0]->transfer_peer_id, std::string("\x0A\x0B"));
}
