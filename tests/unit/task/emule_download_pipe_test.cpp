/*
 * Checks how a download pipe turns the ranges a host assigns it into block requests to its peer,
 * and what it reports back as data arrives. The first fixture drives a single pipe by hand: the
 * test assigns ranges, feeds in received bytes, then reads the requests kept by the fake peer and
 * the calls kept by the sink. The second fixture lets the host's range dispatcher assign work to
 * four pipes through the bridge, while the test plays the remote side. Both put a manual clock and
 * their own message service in place before a pipe exists, and posted work runs only when a test
 * polls that service.
 */
#include "task/emule_download_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "com_class/data_objects.h"
#include "emule/emule_peer.h"
#include "host/services/asyn_io_service.h"
#include "host/services/plugin_host_imp.h"
#include "host/services/range_dispatcher.h"
#include "platform/host_api/traffic_counter.h"
#include "platform/win32/clock.h"
#include "plugin/asyn_io_service.h"
#include "plugin/qv_interface_manager.h"
#include "task/dispatcher_bridge.h"
#include "tests/unit/platform/com/counted_com_object.h"
#include "tests/unit/platform/com/unowned_com_object.h"
#include "tests/unit/task/download_pipe_support.h"

namespace {

using pipe_test::fake_logic;
using pipe_test::fake_peer;
using pipe_test::fake_resource;
using pipe_test::request;

constexpr std::uint64_t part = emule_download_pipe::part_size;
constexpr std::uint64_t block = data_pipe_block_size;

// Prints half-open intervals, so 61440 bytes from 0 read "[0,61440)". Requests are printed
// differently, as (start,length), and the two forms must not be mixed up in expected strings.
std::string text(const range_queue& q) {
    std::string out;
    for (const range& r : q.ranges()) out += "[" + std::to_string(r.start) + "," + std::to_string(r.end()) + ")";
    return out.empty() ? "{}" : out;
}

// Prints unused slots too, as "(0,0)", so an expected string fixes both the number of slots in a
// request and which of them are filled.
std::string text(const request& r) {
    std::string out;
    for (const range& b : r) out += "(" + std::to_string(b.start) + "," + std::to_string(b.length) + ")";
    return out;
}

// The pairs are start and length, not start and end: {500000, 1000} covers [500000,501000).
range_queue queue(std::initializer_list<range> ranges) { return range_queue(std::vector<range>(ranges)); }

// The host's side of one pipe: it records every event it is told.
class recording_sink final : public unowned_com_object<IDataPipeEvents> {
public:
    // push_back returns nothing, so the comma operator supplies S_OK as the method's result.
    HRESULT OnOpened() override { return events.push_back("opened"), S_OK; }
    HRESULT OnClosed() override { return events.push_back("closed"), S_OK; }
    HRESULT OnConnecting() override { return events.push_back("connecting"), S_OK; }
    HRESULT OnConnected() override { return events.push_back("connected"), S_OK; }
    HRESULT OnConnectionReady() override { return events.push_back("ready"), S_OK; }
    HRESULT OnTransferAccepted() override { return events.push_back("accepted"), S_OK; }
    HRESULT reserved_9() override { return S_OK; }
    HRESULT OnConnectionClosed(std::uint32_t) override { return events.push_back("connection closed"), S_OK; }
    // Data goes to a list of its own, repeats included, so tests can compare the open and close
    // events without the deliveries mixed in.
    HRESULT OnDataReceived(std::uint64_t start, std::uint64_t length) override {
        received.emplace_back(start, length);
        return S_OK;
    }
    HRESULT OnDataSent(std::uint64_t, std::uint64_t) override { return S_OK; }
    HRESULT OnRangesWanted() override { return events.push_back("wanted"), S_OK; }

    std::vector<std::string> events;
    std::vector<range> received;
};

// A pipe over a fake peer, with the kernel's message service of a real
// host loop polled by the test.
class DownloadPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        asyn_io_service::replace(io.service());
    }
    void TearDown() override {
        // The pipe goes first, while the message service it posts to is still in place.
        pipe.reset();
        asyn_io_service::destroy();
        kp_clock::use_real();
    }
    // Each call replaces the previous pipe but keeps the same peer and sink. Received ranges
    // therefore start afresh, while peer.requests, peer.connects and sink.events carry over unless
    // a test clears them.
    emule_download_pipe& make_pipe() {
        pipe = std::make_unique<emule_download_pipe>(&peer);
        pipe->Advise(&sink);
        return *pipe;
    }
    // What the host sees of a queue.
    range_queue seen(HRESULT (IDataPipe::*getter)(IRangesSetter*)) {
        // Starts empty, so a getter that hands over nothing reads as "{}". These are host
        // positions; the pipe's own get_ methods use the peer's positions, which differ once a
        // window offset is set.
        range_queue out;
        CRangesSetter setter(&out);
        // The getter is a member pointer of the interface, so the call goes through IDataPipe,
        // just as a host's call would.
        IDataPipe* face = pipe.get();
        (face->*getter)(&setter);
        return out;
    }
    void assign(const range_queue& q) {
        // Must stay alive through the call, since the pipe is handed a bare pointer into it along
        // with the count.
        const range_array array(q);
        pipe->AssignRanges(array.count(), array.first());
    }

    host_io_service io;
    fake_peer peer;
    recording_sink sink;
    std::unique_ptr<emule_download_pipe> pipe;
};

// The last two fields describe the pipe after the final assignment: bytes asked for but not yet
// received, and bytes assigned but not yet asked for.
struct assignment_case {
    const char* name;
    std::vector<range_queue> assignments;  // given in turn to a fresh open pipe
    std::vector<std::string> requests;     // every request sent, in order
    std::string requested;
    std::string to_request;
};

TEST_F(DownloadPipeTest, TurnsAssignmentsIntoRequestsOfAtMostThreeBlocks) {
    // A request has three slots of at most 61440 bytes, 184320 in all. Of 200000 assigned bytes,
    // the 15680 from 184320 on therefore stay in the to-request queue. No data arrives in these
    // cases, so nothing beyond the requests caused by the assignments themselves is sent.
    const assignment_case cases[] = {
        {"200000 bytes from 0: three consecutive blocks, the rest waits",
         {queue({{0, 200000}})},
         {"(0,61440)(61440,61440)(122880,61440)"},
         "[0,184320)",
         "[184320,200000)"},
        {"an equal assignment changes nothing and sends nothing",
         {queue({{0, 200000}}), queue({{0, 200000}})},
         {"(0,61440)(61440,61440)(122880,61440)"},
         "[0,184320)",
         "[184320,200000)"},
        {"short ranges go whole, one slot each, the rest zero",
         {queue({{0, 100}, {1000, 100}})},
         {"(0,100)(1000,100)(0,0)"},
         "[0,100)[1000,1100)",
         "{}"},
        {"shrinking below an outstanding request forgets it without a cancel",
         {queue({{0, 200000}}), queue({{0, 61440}})},
         {"(0,61440)(61440,61440)(122880,61440)"},
         "[0,61440)",
         "{}"},
        {"a moved assignment requests the new bytes only",
         {queue({{0, 61440}}), queue({{0, 61440}, {500000, 1000}})},
         {"(0,61440)(0,0)(0,0)", "(500000,1000)(0,0)(0,0)"},
         "[0,61440)[500000,501000)",
         "{}"},
        {"an empty assignment drops everything",
         {queue({{0, 200000}}), range_queue()},
         {"(0,61440)(61440,61440)(122880,61440)"},
         "{}",
         "{}"},
    };
    for (const auto& c : cases) {
        // The peer is shared by the cases, so requests left by the previous one would otherwise be
        // counted here.
        peer.requests.clear();
        make_pipe().Open();
        for (const range_queue& q : c.assignments) assign(q);
        std::vector<std::string> sent;
        for (const request& r : peer.requests) sent.push_back(text(r));
        EXPECT_EQ(sent, c.requests) << c.name;
        EXPECT_EQ(text(pipe->get_requested_ranges()), c.requested) << c.name;
        EXPECT_EQ(text(pipe->get_to_request_ranges()), c.to_request) << c.name;
        // This counter is not reset between cases, so a cancel in one case would fail the later
        // ones as well.
        EXPECT_EQ(peer.cancels, 0) << c.name;
        EXPECT_EQ(text(seen(&IDataPipe::GetAssignedRanges)), text(c.assignments.back())) << c.name;
    }
}

TEST_F(DownloadPipeTest, EachBlockThatArrivesAsksForOneMoreAndIsCountedOnce) {
    make_pipe().Open();
    // Five blocks are 307200 bytes. The first request takes [0,184320) and leaves [184320,307200)
    // waiting, enough for the next arrival to ask for one more block.
    assign(queue({{0, 5 * block}}));
    ASSERT_EQ(peer.requests.size(), 1u);

    pipe->on_data_received(0, block);
    ASSERT_EQ(peer.requests.size(), 2u);
    EXPECT_EQ(text(peer.requests[1]), "(184320,61440)(0,0)(0,0)");
    EXPECT_EQ(peer.downloaded, block);
    EXPECT_EQ(pipe->get_bytes_received(), block);
    EXPECT_EQ(text(pipe->get_assigned_ranges()), "[61440,307200)");
    EXPECT_EQ(sink.received, (std::vector<range>{range(0, block)}));

    // The same bytes again: told to the host, not counted, nothing asked.
    pipe->on_data_received(0, block);
    EXPECT_EQ(sink.received.size(), 2u);
    EXPECT_EQ(peer.downloaded, block);
    EXPECT_EQ(peer.requests.size(), 2u);

    // Bytes that arrive before they are asked for are counted and never
    // asked for later.
    pipe->on_data_received(250000, 200);
    EXPECT_EQ(peer.downloaded, block + 200);
    // Before this arrival [245760,307200) was waiting. The 200 bytes at 250000 cut it in two, and
    // a slot covers one unbroken piece, so the next request stops at the hole: 250000 - 245760 =
    // 4240 bytes.
    EXPECT_EQ(text(peer.requests.back()), "(245760,4240)(0,0)(0,0)");
    EXPECT_EQ(text(pipe->get_to_request_ranges()), "[250200,307200)");
    EXPECT_EQ(text(pipe->get_received_ranges()), "[0,61440)[250000,250200)");
}

TEST_F(DownloadPipeTest, RangesReceivedAlreadyAreAnnouncedOnALaterTurnNotRequested) {
    make_pipe().Open();
    assign(queue({{0, block}}));
    pipe->on_data_received(0, block);
    peer.requests.clear();
    // The logic answers a notice by taking the range as received.
    peer.on_notice = [&](std::uint64_t start, std::uint32_t length) { pipe->on_data_received(start, length); };

    // The first block is already in the received ranges, so only the second is requested. The
    // first is posted as an announcement, which keeps the logic from being called back while the
    // host is still inside AssignRanges.
    assign(queue({{0, 2 * block}}));
    EXPECT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(text(peer.requests[0]), "(61440,61440)(0,0)(0,0)");
    EXPECT_TRUE(peer.notices.empty()) << "announced inside the host's call";

    // Polling runs the posted announcement. The handler answers by feeding the range back in,
    // which takes it off the assignment; the download count stays at one block because those bytes
    // were counted when they first came.
    io.poll();
    ASSERT_EQ(peer.notices.size(), 1u);
    EXPECT_EQ(peer.notices[0], range(0, block));
    EXPECT_EQ(text(pipe->get_assigned_ranges()), "[61440,122880)");
    EXPECT_EQ(peer.downloaded, block);

    // Closed before its turn, an announcement is dropped.
    peer.notices.clear();
    // The block is still recorded as received, so this posts another announcement, and Close comes
    // before the poll that would run it.
    assign(queue({{0, block}}));
    pipe->Close();
    io.poll();
    EXPECT_TRUE(peer.notices.empty());

    // Bytes found corrupt count as not received: assigned again, they are
    // requested anew.
    pipe->Open();
    peer.notices.clear();
    peer.requests.clear();
    // Takes the block out of the received ranges, which is what decides between announcing and
    // requesting; the same assignment as before now leads to a request and no notice.
    pipe->forget_received(range(0, block));
    assign(queue({{0, block}}));
    io.poll();
    EXPECT_TRUE(peer.notices.empty());
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(text(peer.requests[0]), "(0,61440)(0,0)(0,0)");
    pipe->Close();

    // The logic may close the pipe from inside a notice: the rest of the
    // announcement is dropped.
    pipe->Open();
    pipe->on_data_received(2 * block, block);
    peer.on_notice = [&](std::uint64_t, std::uint32_t) { pipe->Close(); };
    assign(queue({{0, block}, {2 * block, block}}));
    io.poll();
    EXPECT_EQ(peer.notices.size(), 1u);
    EXPECT_FALSE(pipe->is_opened());

    // A peer that left its task announces nothing.
    peer.notices.clear();
    pipe->Open();
    assign(queue({{0, block}}));
    peer.task = false;
    io.poll();
    EXPECT_TRUE(peer.notices.empty());
}

TEST_F(DownloadPipeTest, AWindowOffsetMovesEveryRangeTheHostSees) {
    // A host position is the peer's position plus this offset. Host byte 1005000 is the peer's
    // byte 5000, so assignments are shifted down on the way in, and ranges and data events are
    // shifted up on the way out.
    constexpr std::uint64_t w = 1000000;
    peer.window_offset = w;
    make_pipe().Open();
    pipe->set_peer_parts({});
    EXPECT_EQ(text(seen(&IDataPipe::GetPeerRanges)), text(queue({{w, peer.file_size}})));

    assign(queue({{w + 5000, 1000}}));
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(text(peer.requests[0]), "(5000,1000)(0,0)(0,0)");
    EXPECT_EQ(text(seen(&IDataPipe::GetRequestedRanges)), "[1005000,1006000)");

    pipe->on_data_received(5000, 1000);
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0], range(w + 5000, 1000));

    // Host bytes before the window are none of the peer's.
    assign(queue({{w - 100, 200}}));
    // The host range [999900,1000100) straddles the window's start. The 100 bytes below it are cut
    // off before the shift; subtracting the offset from 999900 would wrap round in unsigned
    // arithmetic.
    EXPECT_EQ(text(pipe->get_assigned_ranges()), "[0,100)");
}

struct part_status_case {
    const char* name;
    std::uint64_t file_size;
    std::vector<bool> parts;
    std::string expected;
    std::uint32_t percent;
};

TEST_F(DownloadPipeTest, PartStatusNeverYieldsRangesPastTheFile) {
    // Three parts of 9728000 bytes less five, 29183995, so the last part is short and its end must
    // come from the file size rather than from the part size.
    const std::uint64_t size = 3 * part - 5;
    // Status entries past the last part add neither ranges nor percent. The percentage is rounded
    // down, so two parts of three give 66, and a file size of zero gives 0.
    const part_status_case cases[] = {
        {"empty: the whole file", size, {}, "[0,29183995)", 100},
        {"only the last part, shorter than a part", size, {false, false, true}, "[19456000,29183995)", 33},
        {"the first two parts", size, {true, true, false}, "[0,19456000)", 66},
        {"more entries than the file has parts",
         size,
         {false, true, true, true, true, true, true, true, true},
         "[9728000,29183995)",
         66},
        {"a file of exactly two parts and a third bit", 2 * part, {false, true, true}, "[9728000,19456000)", 50},
        {"a tiny file", 10, {true, true}, "[0,10)", 100},
        {"size unknown: nothing", 0, {true}, "{}", 0},
    };
    for (const auto& c : cases) {
        peer.file_size = c.file_size;
        make_pipe();
        pipe->set_peer_parts(c.parts);
        EXPECT_EQ(text(pipe->get_peer_ranges()), c.expected) << c.name;
        EXPECT_EQ(pipe->get_peer_percent(), c.percent) << c.name;
    }
    // A peer without a task keeps nothing.
    peer.file_size = size;
    peer.task = false;
    make_pipe();
    pipe->set_peer_parts({});
    EXPECT_EQ(text(pipe->get_peer_ranges()), "{}");
    EXPECT_EQ(pipe->get_peer_percent(), 0u);
}

TEST_F(DownloadPipeTest, PeerRangesStayHiddenWhileWeWaitForThePeersAccept) {
    make_pipe();
    pipe->set_peer_parts({});
    // The part status is kept and only the host's view of it is hidden. Clearing the flag brings
    // the ranges back without another set_peer_parts.
    peer.waiting = true;
    EXPECT_EQ(text(seen(&IDataPipe::GetPeerRanges)), "{}");
    peer.waiting = false;
    EXPECT_EQ(text(seen(&IDataPipe::GetPeerRanges)), "[0,29184000)");
}

TEST_F(DownloadPipeTest, OpenConnectsAndRestartsCloseCancelsOnlyOnALiveConnection) {
    const struct {
        std::uint32_t source_type;
        std::uint32_t state_after_open;
    } sources[] = {{0, 0}, {3, 2}, {7, 2}, {5, 0}};
    for (const auto& s : sources) {
        peer.source_type = s.source_type;
        // The peer outlives each pipe, so the state set by one source type must be undone before
        // the next is tried.
        peer.state = 0;
        make_pipe().Open();
        EXPECT_EQ(peer.state, s.state_after_open) << "source type " << s.source_type;
    }
    // The loop above also opened pipes on this peer, so the counter starts over to show that the
    // second Open below does not connect again.
    peer.connects = 0;
    sink.events.clear();
    make_pipe().Open();
    pipe->Open();
    EXPECT_EQ(peer.connects, 1);
    EXPECT_TRUE(pipe->is_opened());

    assign(queue({{0, 200000}}));
    pipe->on_data_received(0, block);
    pipe->stop_requests();
    peer.requests.clear();
    // The assignment grows by 200000 bytes, which would normally bring new requests; stop_requests
    // holds them back until the pipe is opened again.
    assign(queue({{0, 400000}}));
    EXPECT_TRUE(peer.requests.empty()) << "requests stopped";

    pipe->Close();
    // Closing a closed pipe does nothing, so the sink hears "closed" once for this pair of calls.
    pipe->Close();
    EXPECT_EQ(peer.cancels, 0) << "no connection, no cancel";
    EXPECT_EQ(text(pipe->get_assigned_ranges()), "{}");
    EXPECT_EQ(text(pipe->get_requested_ranges()), "{}");

    peer.connected = true;
    // Opening starts a new session: the byte count returns to zero and the stop flag is cleared.
    // The received ranges survive, so assigning [0,122880) asks only for the second block.
    pipe->Open();
    EXPECT_EQ(pipe->get_bytes_received(), 0u);
    EXPECT_FALSE(pipe->are_requests_stopped());
    assign(queue({{0, 2 * block}}));
    EXPECT_EQ(text(peer.requests.back()), "(61440,61440)(0,0)(0,0)") << "the received bytes persist";
    pipe->Close();
    EXPECT_EQ(peer.cancels, 1);
    // Two pairs for three Open and three Close calls, since the repeated ones are silent. The list
    // also shows that destroying the pipe left open by the loop sends no "closed" event.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"opened", "closed", "opened", "closed"}));
}

TEST_F(DownloadPipeTest, ReRequestAsksForOneMoreBlockOrTheFirstOutstandingRangeInBlocks) {
    make_pipe().Open();
    assign(queue({{0, 4 * block}}));
    // Three of the four blocks are already asked for, so this takes the one still waiting, at
    // 184320.
    pipe->rerequest();
    ASSERT_EQ(peer.requests.size(), 2u);
    EXPECT_EQ(text(peer.requests[1]), "(184320,61440)(0,0)(0,0)");
    // Nothing left to request: the merged outstanding range, cut into blocks.
    pipe->rerequest();
    ASSERT_EQ(peer.requests.size(), 3u);
    // The outstanding range is now [0,245760), four blocks. A request holds three, so the repeat
    // starts at the front and leaves the block at 184320 out.
    EXPECT_EQ(text(peer.requests[2]), "(0,61440)(61440,61440)(122880,61440)");
    // Removes the first three blocks from the outstanding range, so the next repeat begins at the
    // fourth.
    pipe->on_data_received(0, 3 * block);
    pipe->rerequest();
    EXPECT_EQ(text(peer.requests.back()), "(184320,61440)(0,0)(0,0)");
}

TEST_F(DownloadPipeTest, ClientIdsBelow16777216AreLow) {
    // The boundary is 2^24: 16777215 is still low and 16777216 is not. The call returns S_OK
    // either way and gives its answer through the out parameter.
    const struct {
        std::uint32_t id;
        std::uint32_t low;
    } ids[] = {{0, 1}, {16777215, 1}, {16777216, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : ids) {
        peer.client_id = c.id;
        make_pipe();
        // A value that is neither answer, so the check fails if the call leaves it untouched.
        std::uint32_t low = 7;
        EXPECT_EQ(pipe->IsLowId(&low), S_OK);
        EXPECT_EQ(low, c.low) << c.id;
    }
}

TEST_F(DownloadPipeTest, OneFaceForEveryPipeIdAndTheFixedAnswers) {
    fake_resource resource("emule://10.0.0.1:4662");
    peer.resource = &resource;
    make_pipe();
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(pipe->QueryInterface(IID_IDataPipe, &a), S_OK);
    ASSERT_EQ(pipe->QueryInterface(IID_IEmuleDataPipe, &b), S_OK);
    ASSERT_EQ(pipe->QueryInterface(IID_IUnknown, &c), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    // Starts non-null to show that a failed QueryInterface also clears the caller's pointer.
    void* none = &a;
    EXPECT_EQ(pipe->QueryInterface(IID_IResource, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // One Release for each successful QueryInterface above, which brings the count back to the one
    // it had when the pipe was made.
    pipe->Release();
    pipe->Release();
    pipe->Release();
    EXPECT_EQ(pipe->ref_count(), 1u);

    // make_pipe has already advised this sink, and a sink can be listed only once.
    EXPECT_EQ(pipe->Advise(&sink), E_FAIL) << "listed already";
    EXPECT_EQ(pipe->QueryFlag5(), S_OK);
    EXPECT_EQ(pipe->QueryFlag6(), S_FALSE);
    EXPECT_EQ(pipe->QueryFlag11(), S_OK);
    EXPECT_EQ(pipe->QueryValue20(), 1);
    std::uint64_t max = 0;
    std::uint32_t size = 0;
    std::uint32_t unit = 0;
    pipe->GetMaxValue(&max);
    pipe->GetBlockSize(&size);
    pipe->GetDispatchUnit(&unit);
    EXPECT_EQ(max, ~std::uint64_t{0});
    EXPECT_EQ(size, 61440u);
    // Three blocks, the most one request can carry. The unit can be changed, and 1000 shows that
    // it need not be a multiple of the block size.
    EXPECT_EQ(unit, 184320u);
    pipe->SetDispatchUnit(1000);
    pipe->GetDispatchUnit(&unit);
    EXPECT_EQ(unit, 1000u);
    IResource* got = nullptr;
    EXPECT_EQ(pipe->GetResource(&got), S_OK);
    EXPECT_EQ(got, &resource);
    // One reference is the resource's own and the other was added for the caller, who must release
    // it.
    EXPECT_EQ(resource.refs, 2u);
    got->Release();

    // A sink that leaves is called no more.
    pipe->Unadvise(&sink);
    // Removing a sink that is no longer listed is harmless.
    pipe->Unadvise(&sink);
    pipe->Open();
    EXPECT_TRUE(sink.events.empty());
}

// The host's traffic counter.
class traffic_recorder final : public counted_com_object<ITrafficCounter, IID_ITrafficCounter> {
public:
    HRESULT AddUploadedBytes(std::uint32_t, std::uint64_t) override { return S_OK; }
    HRESULT AddDownloadedBytes(std::uint32_t kind, std::uint64_t bytes) override {
        // One entry for each report, so the length of the list tells how often the pipe called,
        // not just how many bytes it passed on.
        kinds.push_back(kind);
        downloaded += bytes;
        return S_OK;
    }
    std::vector<std::uint32_t> kinds;
    std::uint64_t downloaded = 0;
};

TEST_F(DownloadPipeTest, TheHostsTrafficCounterGetsEveryNewByteOnceAndIsLetGo) {
    // Lives on the stack, so references taken by the host or the pipe must be given back before
    // the test ends; the final count of 1 checks that.
    traffic_recorder counter;
    CPelmoraPluginHost* host = CPelmoraPluginHost::create();
    host->offer_service(IID_ITrafficCounter, &counter);
    set_plugin_host(host);

    make_pipe().Open();
    assign(queue({{0, 2 * block}}));
    pipe->on_data_received(0, block);
    pipe->on_data_received(0, block);
    pipe->on_data_received(block, 1000);
    EXPECT_EQ(counter.downloaded, block + 1000);
    // Two reports for three deliveries: the repeated block brought no new bytes and is not
    // reported.
    EXPECT_EQ(counter.kinds, (std::vector<std::uint32_t>{traffic_kind_emule, traffic_kind_emule}));
    // The pipe goes while the plugin host is still set; the host is then withdrawn, emptied and
    // released, after which nothing may still hold the counter.
    pipe.reset();

    set_plugin_host(nullptr);
    host->clear();
    host->Release();
    EXPECT_EQ(counter.refs, 1u);
}

TEST_F(DownloadPipeTest, APipeWhosePeerIsGoneAnswersNeutrallyAndSendsNothing) {
    fake_resource resource("emule://10.0.0.1:4662");
    peer.resource = &resource;
    make_pipe().Open();
    pipe->set_peer_parts({});
    assign(queue({{0, block}}));
    pipe->on_data_received(0, block);
    // The first block is already received, so this leaves an announcement waiting in the message
    // service when the peer is forgotten below.
    assign(queue({{0, 2 * block}}));
    peer.requests.clear();

    pipe->forget_peer();
    io.poll();
    EXPECT_TRUE(peer.notices.empty()) << "the posted announcement is dropped";
    EXPECT_EQ(text(seen(&IDataPipe::GetPeerRanges)), "{}");
    // Starts non-null to show that GetResource overwrites it with null, even though it returns
    // S_OK.
    IResource* got = &resource;
    EXPECT_EQ(pipe->GetResource(&got), S_OK);
    EXPECT_EQ(got, nullptr);
    pipe->on_data_received(block, block);
    pipe->rerequest();
    pipe->Close();
    pipe->Open();
    assign(queue({{0, 4 * block}}));
    EXPECT_TRUE(peer.requests.empty());
    EXPECT_EQ(peer.cancels, 0);
    // This is the connect from the first Open; reopening without a peer makes no further attempt.
    EXPECT_EQ(peer.connects, 1);
    EXPECT_EQ(pipe->get_peer_percent(), 0u);
}

TEST_F(DownloadPipeTest, APeerRecordMakesItsPipeThroughTheFactory) {
    emule_peer record(0x0100000A, 4662, nullptr, 0);
    emule_download_pipe* made = record.ensure_download_pipe();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->get_peer(), &record);
    std::uint32_t low = 7;
    made->IsLowId(&low);
    // The record's id, 0x0100000A, is 16777226, just above the limit for low ids.
    EXPECT_EQ(low, 0u);
    IResource* resource = nullptr;
    EXPECT_EQ(made->GetResource(&resource), S_OK);
    EXPECT_EQ(resource, record.get_resource_object());
    // GetResource adds a reference for the caller. A record without a resource object gives null
    // on both sides of the comparison above, hence the check.
    if (resource != nullptr) resource->Release();
    // Without a task: no peer ranges, no share of the file.
    made->set_peer_parts({});
    EXPECT_TRUE(made->get_peer_ranges().empty());
    EXPECT_EQ(made->get_peer_percent(), 0u);
}

// ---------------------------------------------------------------------------
// Pipes driven by the host's own range dispatcher

// One peer as the task hands it over: its link, pipe and resource.
struct remote_peer {
    // The link's file size must be set before set_peer_parts, because an empty part status stands
    // for the whole file and takes its end from that size. The link and the resource hold pointers
    // to other members, so a remote_peer must stay where it was built; the fixture keeps each one
    // behind a unique_ptr.
    explicit remote_peer(int n, std::uint64_t size) : resource("emule://10.0.0." + std::to_string(n) + ":4662") {
        link.file_size = size;
        link.client_id = 0x0A000000u + static_cast<std::uint32_t>(n);
        link.resource = &resource;
        pipe = std::make_unique<emule_download_pipe>(&link);
        resource.pipe = pipe.get();
        pipe->set_peer_parts({});
    }
    fake_peer link;
    fake_resource resource;
    // Declared after the link and the resource, so it is destroyed before them.
    std::unique_ptr<emule_download_pipe> pipe;
    // Every assignment the pipe held after a turn, in host coordinates.
    std::vector<range_queue> history;
};

class DispatchedPipeTest : public ::testing::Test {
protected:
    // Sixteen full units make 2949120 bytes, so the last unit has only 50880, less than one block.
    static constexpr std::uint64_t size = 3000000;  // 17 units of 184320

    void SetUp() override {
        kp_clock::use_manual();
        asyn_io_service::replace(io.service());
        ASSERT_EQ(kp_host_dispatch::create_range_dispatcher_service(io.service(), settings, &service), S_OK);
        IRangeDispatcher* dispatcher = logic.register_with(service);
        ASSERT_NE(dispatcher, nullptr);
        bridge = std::make_unique<dispatcher_bridge>(dispatcher);
        // Gives back the reference obtained from register_with once the bridge has been built on
        // the dispatcher.
        dispatcher->Release();
        for (int n = 1; n <= 4; ++n) peers.push_back(std::make_unique<remote_peer>(n, size));
    }
    void TearDown() override {
        // Null when a test has already unregistered and dropped the bridge itself. Otherwise the
        // task is unregistered first, because that needs the dispatcher the bridge holds. The
        // peers are cleared later still, so pipes and resources are alive while the dispatcher
        // lets go of them.
        if (bridge != nullptr) {
            service->UnregisterTask(bridge->get());
            bridge.reset();
        }
        service->Release();
        peers.clear();
        asyn_io_service::destroy();
        kp_clock::use_real();
    }

    // Runs the dispatcher's turns, checking after each poll that no two
    // pipes hold the same byte.
    void settle() {
        // Polls until a pass runs nothing, so the assignments compared below are those left once
        // the dispatcher has come to rest.
        while (io.poll() > 0) {}
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // Each call adds one entry for each peer, so the histories stay equally long and one
            // index means the same turn in all of them.
            peers[i]->history.push_back(peers[i]->pipe->get_assigned_ranges());
            for (std::size_t j = i + 1; j < peers.size(); ++j) {
                EXPECT_FALSE(peers[i]->pipe->get_assigned_ranges().is_intersect(peers[j]->pipe->get_assigned_ranges()))
                    << "pipes " << i << " and " << j << " share bytes";
            }
        }
    }
    // Each peer sends the blocks it was asked for, and the logic records who
    // delivered them. True when any block came.
    bool deliver_round() {
        bool any = false;
        for (auto& p : peers) {
            std::vector<request> asked;
            // on_data_received may send new requests at once. Taking the list out first keeps this
            // loop from walking a vector that is growing, and leaves the new requests for the next
            // round.
            asked.swap(p->link.requests);
            for (const request& r : asked) {
                for (const range& b : r) {
                    if (b.empty()) continue;
                    any = true;
                    // The logic's records are updated before the pipe is told, because the pipe
                    // passes the arrival on to its sinks within the call.
                    logic.received.add_range(b);
                    logic.delivered[p->resource.url].add_range(b);
                    p->pipe->on_data_received(b.start, static_cast<std::uint32_t>(b.length));
                }
            }
        }
        settle();
        return any;
    }
    void run_to_end() {
        // Stops at the first round that brings nothing. The file is 49 blocks, so the limit of 200
        // matters only if requests keep coming without end.
        for (int round = 0; round < 200 && deliver_round(); ++round) {}
    }

    fake_logic logic{size};
    kp_host_dispatch::range_dispatcher_settings settings;
    host_io_service io;
    IRangeDispatcherService* service = nullptr;
    std::unique_ptr<dispatcher_bridge> bridge;
    std::vector<std::unique_ptr<remote_peer>> peers;
};

TEST_F(DispatchedPipeTest, FetchesTheFileThroughDisjointAssignments) {
    for (auto& p : peers) bridge->add_resource(&p->resource);
    settle();
    for (auto& p : peers) {
        EXPECT_TRUE(p->pipe->is_opened());
        EXPECT_EQ(p->link.connects, 1);
        ASSERT_EQ(p->link.requests.size(), 1u) << "one request per opened pipe";
        // Three consecutive full blocks: one unit.
        const request& r = p->link.requests[0];
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r[i].length, block);
            EXPECT_EQ(r[i].start, r[0].start + i * block);
        }
    }
    run_to_end();
    EXPECT_EQ(text(logic.received), "[0,3000000)");
    std::uint64_t counted = 0;
    for (auto& p : peers) counted += p->link.downloaded;
    // Each pipe counts its own new bytes, so a byte fetched by two pipes would push the sum over
    // the file size.
    EXPECT_EQ(counted, size) << "every byte fetched once";
    EXPECT_EQ(bridge->get_pipe_count(), 4u);
    EXPECT_FALSE(bridge->need_more_sources());
}

TEST_F(DispatchedPipeTest, ACorruptRangeNeverGoesBackToThePipeThatDeliveredIt) {
    for (auto& p : peers) bridge->add_resource(&p->resource);
    settle();
    remote_peer& guilty = *peers[0];
    // The first unit asked of this pipe. It is read before any delivery, since arriving blocks
    // leave the requested ranges.
    const range bad(guilty.pipe->get_requested_ranges().ranges().front().start, 184320);
    deliver_round();
    deliver_round();
    deliver_round();
    ASSERT_TRUE(logic.received.is_contain(bad));

    // The logic finds the unit corrupt and blames the pipe's resource.
    logic.received.remove_range(bad);
    // The range must be out of the received ranges, listed as corrupt and blamed on the resource
    // before add_error_ranges, because the dispatching that follows relies on what the logic then
    // says.
    logic.corrupt.push_back(bad);
    logic.blamed[guilty.resource.url].push_back(bad);
    // History entries from this index on were made after the report. The index holds for the other
    // peers too, as their histories have the same length.
    const std::size_t reported_at = guilty.history.size();
    const std::uint64_t guilty_bytes = guilty.link.downloaded;
    bridge->add_error_ranges(range_queue(bad));
    settle();
    run_to_end();

    for (std::size_t i = reported_at; i < guilty.history.size(); ++i) {
        EXPECT_FALSE(guilty.history[i].is_intersect(bad)) << "turn " << i;
    }
    bool refetched = false;
    for (std::size_t n = 1; n < peers.size(); ++n) {
        for (std::size_t i = reported_at; i < peers[n]->history.size(); ++i) {
            refetched = refetched || peers[n]->history[i].is_intersect(bad);
        }
    }
    EXPECT_TRUE(refetched) << "another pipe fetched it again";
    EXPECT_GT(guilty.link.downloaded, guilty_bytes) << "the guilty pipe goes on with other ranges";
    EXPECT_EQ(text(logic.received), "[0,3000000)");
}

TEST_F(DispatchedPipeTest, RemovedPipesAndResourcesAreLetGoEntirely) {
    for (auto& p : peers) bridge->add_resource(&p->resource);
    settle();
    deliver_round();
    for (auto& p : peers) {
        // While dispatched, a pipe is referenced by others besides its owner and has exactly one
        // sink.
        EXPECT_GT(p->pipe->ref_count(), 1u);
        EXPECT_EQ(p->pipe->sink_count(), 1u);
    }
    for (auto& p : peers) {
        bridge->remove_pipe(p->pipe.get());
        bridge->remove_resource(&p->resource);
        // Checked without a poll in between: the references and the sink must be gone when the
        // calls return, not on a later turn.
        EXPECT_EQ(p->pipe->ref_count(), 1u);
        EXPECT_EQ(p->pipe->sink_count(), 0u);
        EXPECT_EQ(p->resource.refs, 1u);
    }
    EXPECT_EQ(bridge->get_pipe_count(), 0u);
    EXPECT_EQ(bridge->get_resource_count(), 0u);
    // Runs whatever turns were still posted, now that the pipes and resources are removed.
    settle();

    // Unregistered, the dispatcher lets go of the dispatcher objects too.
    service->UnregisterTask(bridge->get());
    // The bridge must go after UnregisterTask, which needs its dispatcher. With the pointer null,
    // TearDown does not unregister a second time, and the counts below fall to the single
    // reference each object starts with.
    bridge.reset();
    EXPECT_EQ(logic.error_correct()->ref_count(), 1u);
    EXPECT_EQ(logic.priority_object()->ref_count(), 1u);
    EXPECT_EQ(logic.undownload_object()->ref_count(), 1u);
    EXPECT_EQ(logic.task_info_object()->ref_count(), 1u);
}

}  // namespace
