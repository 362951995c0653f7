#include "host/services/choke_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/value_store.h"
#include "io_test_support.h"
#include "platform/win32/clock.h"

namespace {

// One Choke or Unchoke call. The time is the raw kp_clock value, so a test subtracts start_ms or
// compares two actions with each other.
struct pipe_action {
    std::string what;  // "choke" or "unchoke"
    std::uint64_t at_ms;
};

// The kernel's side of one peer's upload: answers the service's queries from
// its fields and records every call.
class fake_pipe final : public io_test::counted<IChokePipe> {
public:
    bool choked = true;
    std::uint64_t upload_bytes = 0;
    std::uint64_t pending_bytes = 0;
    // Every call of any slot, also noted in `log` (when set) as
    // "index:slot".
    int calls = 0;
    // Tells the pipes apart when several write to one shared log; a test must set it itself, as
    // each pipe starts with 0.
    int index = 0;
    std::vector<std::string>* log = nullptr;
    std::vector<pipe_action> actions;
    // Runs inside Choke and Unchoke, after the state changed.
    std::function<void(const std::string&)> reaction;

    std::vector<std::string> action_names() const {
        std::vector<std::string> names;
        for (const auto& a : actions) names.push_back(a.what);
        return names;
    }

    HRESULT Choke() override { return act("choke", true); }
    HRESULT Unchoke() override { return act("unchoke", false); }
    HRESULT GetChokeChangeTime(std::uint32_t* tick) override { return value("GetChokeChangeTime", tick, 0u); }
    HRESULT QueryValue6(std::uint32_t* v) override { return value("QueryValue6", v, 0u); }
    HRESULT QueryValue7(std::uint32_t* v) override { return value("QueryValue7", v, 300u); }
    HRESULT IsLocalNetworkPeer() override { return answer("IsLocalNetworkPeer", false); }
    HRESULT QueryValue9(std::uint32_t* v) override { return value("QueryValue9", v, 2u); }
    HRESULT GetPeerUrl(IStringSetter*) override { return answer("GetPeerUrl", true); }
    HRESULT GetUploadPriority(std::uint32_t* v) override { return value("GetUploadPriority", v, 0u); }
    HRESULT GetFileKind(std::uint32_t* v) override { return value("GetFileKind", v, 1u); }
    HRESULT IsDownloadRequested() override { return answer("IsDownloadRequested", false); }
    HRESULT IsQueued() override { return answer("IsQueued", true); }
    HRESULT IsFileComplete() override { return answer("IsFileComplete", true); }
    HRESULT QueryFlag16() override { return answer("QueryFlag16", false); }
    HRESULT IsPrivilegedPeer() override { return answer("IsPrivilegedPeer", false); }
    HRESULT IsChoked() override { return answer("IsChoked", choked); }
    HRESULT IsWaiting() override { return answer("IsWaiting", false); }
    HRESULT GetAssignedBytes(std::uint64_t* v) override { return value("GetAssignedBytes", v, std::uint64_t{0}); }
    HRESULT GetPendingRequestBytes(std::uint64_t* v) override {
        return value("GetPendingRequestBytes", v, pending_bytes);
    }
    HRESULT GetDownloadSpeed(std::uint32_t* v) override { return value("GetDownloadSpeed", v, 0u); }
    HRESULT GetUploadSpeed(std::uint32_t* v) override { return value("GetUploadSpeed", v, 0u); }
    HRESULT GetDownloadRateSinceWaiting(std::uint32_t* v) override {
        return value("GetDownloadRateSinceWaiting", v, 0u);
    }
    HRESULT GetUploadRateSinceChokeChange(std::uint32_t* v) override {
        return value("GetUploadRateSinceChokeChange", v, 0u);
    }
    HRESULT GetDownloadBytes(std::uint64_t* v) override { return value("GetDownloadBytes", v, std::uint64_t{0}); }
    HRESULT GetUploadBytes(std::uint64_t* v) override { return value("GetUploadBytes", v, upload_bytes); }
    HRESULT QueryValue28(std::uint32_t* v) override { return value("QueryValue28", v, 0xFFFFFFFFu); }

private:
    void note(const char* slot) {
        ++calls;
        if (log != nullptr) log->push_back(std::to_string(index) + ":" + slot);
    }
    // The call is counted and the action stored before the reaction runs, so a reaction that reads
    // calls or actions already sees the current call.
    HRESULT act(const char* what, bool now_choked) {
        note(now_choked ? "Choke" : "Unchoke");
        choked = now_choked;
        actions.push_back({what, kp_clock::now_ms()});
        if (reaction) reaction(what);
        return S_OK;
    }
    // A "no" is S_FALSE, which is also a success code: SUCCEEDED() cannot tell the two answers
    // apart, only a comparison with S_OK can.
    HRESULT answer(const char* slot, bool yes) {
        note(slot);
        return yes ? S_OK : S_FALSE;
    }
    // T is deduced from both the pointer and the value, so their types must match exactly: 0u for
    // a 32-bit slot, std::uint64_t{0} for a 64-bit one.
    template <typename T>
    HRESULT value(const char* slot, T* out, T v) {
        note(slot);
        if (out != nullptr) *out = v;
        return S_OK;
    }
};

// Holds six pipes, the I/O service and the choke service. Members are destroyed in reverse order,
// so choke must stay declared after the pipes and io. Each test calls make() itself to choose the
// options; until then choke is null and service() must not be called.
class ChokeService : public ::testing::Test {
protected:
    // Declared first: the pipes outlive the service that holds them.
    fake_pipe pipes[6];
    host_io_service io;
    std::unique_ptr<host_choke_service> choke;
    std::uint64_t start_ms = 0;

    void SetUp() override {
        kp_clock::use_manual();
        // Read after the switch to the manual clock; a start time from the real clock would make
        // the differences meaningless.
        start_ms = kp_clock::now_ms();
    }
    void TearDown() override {
        // The service goes while the clock is still manual, so its shutdown never sees the time
        // jump to the real clock.
        choke.reset();
        kp_clock::use_real();
    }

    void make(choke_service_options options = {}) { choke = std::make_unique<host_choke_service>(io, options); }
    IChokeService* service() { return choke->service(); }

    std::uint32_t queue_length() {
        // No test expects this count, so a call that returns S_OK without writing the length shows
        // up as a wrong number.
        std::uint32_t length = 0xDEAD;
        EXPECT_EQ(service()->GetQueueLength(&length), S_OK);
        return length;
    }
    void add(int index) { ASSERT_EQ(service()->AddPipe(&pipes[index], 1), S_OK); }
    // Has an entry for each of the six pipes, registered or not; a pipe that was never added stays
    // choked and reads false.
    std::vector<bool> unchoked() const {
        std::vector<bool> state;
        for (const auto& p : pipes) state.push_back(!p.choked);
        return state;
    }
    std::uint64_t since_start() const { return kp_clock::now_ms() - start_ms; }
};

TEST_F(ChokeService, RegistrationNeverTouchesThePipeAndItsRankCountsItself) {
    make();
    add(0);
    // Inside AddPipe nothing reached the pipe; the rank the kernel sends
    // next counts the new pipe.
    EXPECT_EQ(pipes[0].calls, 0);
    // One reference is the test's own, the other was taken by AddPipe.
    EXPECT_EQ(pipes[0].refs(), 2u);
    EXPECT_EQ(queue_length(), 1u);
    // Adding a pipe twice is not an error but gives S_FALSE, whereas a null pipe is refused with
    // E_INVALIDARG.
    EXPECT_EQ(service()->AddPipe(&pipes[0], 0), S_FALSE);
    EXPECT_EQ(service()->AddPipe(nullptr, 1), E_INVALIDARG);

    // The next turn (no time passes) gives it a free slot.
    io.poll();
    ASSERT_EQ(pipes[0].actions.size(), 1u);
    EXPECT_EQ(pipes[0].actions[0].what, "unchoke");
    EXPECT_EQ(pipes[0].actions[0].at_ms, start_ms);
    // The queue counts waiting pipes only: on getting its slot the pipe moves from the queue to
    // the slot holders.
    EXPECT_EQ(queue_length(), 0u);
    EXPECT_EQ(choke->slot_holders(), 1u);
}

struct slot_case {
    std::uint32_t slots;
};

// GoogleTest finds this by argument lookup and prints the text in place of the parameter's raw
// bytes.
void PrintTo(const slot_case& c, std::ostream* os) { *os << c.slots << " slots"; }

class ChokeSlots : public ChokeService, public ::testing::WithParamInterface<slot_case> {};

TEST_P(ChokeSlots, TheSlotCountIsRespectedInRegistrationOrder) {
    const std::uint32_t slots = GetParam().slots;
    choke_service_options options;
    options.upload_slots = slots;
    make(options);
    for (int i = 0; i < 6; ++i) add(i);
    io.poll();
    std::vector<bool> expected(6, false);
    for (std::uint32_t i = 0; i < slots && i < 6; ++i) expected[i] = true;
    EXPECT_EQ(unchoked(), expected);
    // With 4 slots, pipes 0 to 3 are unchoked and 6 - 4 = 2 wait; with 6 slots nobody waits.
    EXPECT_EQ(queue_length(), 6u - std::min(slots, 6u));

    // Ten turns with busy holders change nothing.
    for (std::uint32_t i = 0; i < slots && i < 6; ++i) pipes[i].pending_bytes = 184320;
    io.advance_ms(10000);
    EXPECT_EQ(unchoked(), expected);
    // A holder has just its first unchoke. A waiting pipe has no action at all, so the service
    // must not choke a pipe that is choked already.
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(pipes[i].actions.size(), i < slots ? 1u : 0u) << i;
}

INSTANTIATE_TEST_SUITE_P(Counts, ChokeSlots, ::testing::Values(slot_case{1}, slot_case{2}, slot_case{4}, slot_case{6}));

TEST_F(ChokeService, AFreedSlotGoesToTheNextPipeOnALaterTurn) {
    choke_service_options options;
    options.upload_slots = 2;
    make(options);
    for (int i = 0; i < 4; ++i) add(i);
    io.poll();
    ASSERT_EQ(unchoked(), (std::vector<bool>{true, true, false, false, false, false}));

    // Taken before the removal, so that a call made inside RemovePipe would show as a difference.
    // This includes a Choke: the removed pipe is left unchoked.
    const int calls_before[4] = {pipes[0].calls, pipes[1].calls, pipes[2].calls, pipes[3].calls};
    ASSERT_EQ(service()->RemovePipe(&pipes[0]), S_OK);
    // Released before the call returned, and no pipe was called inside it.
    EXPECT_EQ(pipes[0].refs(), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pipes[i].calls, calls_before[i]) << i;
    // Pipe 0 was a holder, not a waiter, so its removal leaves pipes 2 and 3 in the queue.
    EXPECT_EQ(queue_length(), 2u);
    EXPECT_EQ(service()->RemovePipe(&pipes[0]), S_FALSE);

    // No time passes here: the removal alone must be enough to bring on a turn that fills the
    // slot.
    io.poll();
    EXPECT_TRUE(!pipes[2].choked);
    EXPECT_TRUE(pipes[3].choked);
    EXPECT_EQ(queue_length(), 1u);

    // The removed pipe hears nothing more, however many turns pass.
    io.advance_ms(120000);
    EXPECT_EQ(pipes[0].calls, calls_before[0]);
}

TEST_F(ChokeService, PipesRemovedDuringATurnAreNeverCalledAgain) {
    choke_service_options options;
    options.upload_slots = 1;
    make(options);
    for (int i = 0; i < 4; ++i) add(i);
    int pipe0_calls = -1;
    int pipe1_calls = -1;
    // When pipe 0 is unchoked, the kernel drops pipe 1 (waiting) and pipe 0
    // itself, both from inside the call.
    pipes[0].reaction = [&](const std::string& what) {
        if (what != "unchoke") return;
        EXPECT_EQ(service()->RemovePipe(&pipes[1]), S_OK);
        EXPECT_EQ(service()->RemovePipe(&pipes[0]), S_OK);
        // Still inside pipe 0's Unchoke, both counts are back to the test's own reference, so the
        // running turn may not keep an extra one.
        EXPECT_EQ(pipes[1].refs(), 1u);
        EXPECT_EQ(pipes[0].refs(), 1u);
        // Pipe 0's count already includes the Unchoke in progress, so any further call, even in
        // the same turn, makes the later comparison fail.
        pipe0_calls = pipes[0].calls;
        pipe1_calls = pipes[1].calls;
    };
    io.poll();
    // Still -1 if the reaction never ran, in which case the checks below would prove nothing.
    ASSERT_GT(pipe0_calls, 0);
    // The slot went on to pipe 2; pipe 1 was skipped without a call.
    EXPECT_FALSE(pipes[2].choked);
    EXPECT_TRUE(pipes[3].choked);
    io.advance_ms(300000);
    EXPECT_EQ(pipes[0].calls, pipe0_calls);
    EXPECT_EQ(pipes[1].calls, pipe1_calls);
    // Pipes 2 and 3 remain; the count covers holders and waiting pipes alike.
    EXPECT_EQ(choke->registered_pipes(), 2u);
}

TEST_F(ChokeService, APipeRegisteredDuringATurnWaitsForTheNextTurn) {
    choke_service_options options;
    options.upload_slots = 2;
    make(options);
    std::vector<std::string> log;
    for (int i = 0; i < 2; ++i) {
        pipes[i].index = i;
        pipes[i].log = &log;
    }
    add(0);
    pipes[0].reaction = [&](const std::string& what) {
        if (what == "unchoke") {
            EXPECT_EQ(service()->AddPipe(&pipes[1], 1), S_OK);
        }
    };
    io.poll();
    // A slot was free, yet pipe 1 waited for the next turn, which begins
    // by reading the holder.
    EXPECT_EQ(log, (std::vector<std::string>{"0:IsChoked", "0:Unchoke", "0:GetUploadBytes", "0:GetPendingRequestBytes",
                                             "1:IsChoked", "1:Unchoke"}));
}

struct give_way_case {
    const char* name;
    bool active;               // the holder always has pending requests
    bool others_wait;          // a second pipe is waiting
    std::int64_t expected_ms;  // when the holder is choked; -1: never (within 15 minutes)
};

void PrintTo(const give_way_case& c, std::ostream* os) { *os << c.name; }

class ChokeGiveWay : public ChokeService, public ::testing::WithParamInterface<give_way_case> {};

TEST_P(ChokeGiveWay, AHolderGivesWayAtTheExactTurn) {
    const give_way_case& c = GetParam();
    choke_service_options options;
    options.upload_slots = 1;
    options.idle_ms = 30000;
    options.slot_time_ms = 120000;
    make(options);
    add(0);
    // Pipe 0 gets the slot at time 0, before a rival exists, so its slot time counts from the
    // start of the test.
    io.poll();
    if (c.others_wait) add(1);
    // Bytes move for the first 20 s (one block each second), then stop.
    pipes[0].pending_bytes = c.active ? 184320 : 0;
    for (int second = 1; second <= 20; ++second) {
        // The bytes grow before the clock moves, so the turn at the end of each second sees them.
        // The last growth is seen at 20000 ms, and 20000 + idle_ms 30000 gives the expected 50000.
        pipes[0].upload_bytes += 10240;
        io.advance_ms(1000);
    }
    // Brings the total to 15 minutes: 20000 + 880000 = 900000 ms, well past both limits.
    io.advance_ms(15 * 60 * 1000 - 20000);
    io.poll();

    const auto& actions = pipes[0].actions;
    if (c.expected_ms < 0) {
        // Exactly one action: a holder without a rival keeps its slot past both limits, and is not
        // choked and unchoked again in between.
        EXPECT_EQ(pipes[0].action_names(), std::vector<std::string>{"unchoke"});
        return;
    }
    // There may be more than two, as the choked pipe can win the slot back later; only the first
    // handover is checked.
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[1].what, "choke");
    EXPECT_EQ(actions[1].at_ms - start_ms, static_cast<std::uint64_t>(c.expected_ms));
    // The slot went to the waiting pipe on the same turn.
    ASSERT_FALSE(pipes[1].actions.empty());
    EXPECT_EQ(pipes[1].actions[0].what, "unchoke");
    EXPECT_EQ(pipes[1].actions[0].at_ms, actions[1].at_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChokeGiveWay,
                         ::testing::Values(
                             // Last bytes moved at the turn of 20 s: idle from there for 30 s.
                             give_way_case{"idle_holder", false, true, 50000},
                             // Busy all along: the slot time of 120 s ends it.
                             give_way_case{"busy_holder", true, true, 120000},
                             give_way_case{"idle_holder_alone", false, false, -1},
                             give_way_case{"busy_holder_alone", true, false, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChokeService, AnAlreadyUnchokedPipeKeepsAFreeSlotAndIsChokedWithoutOne) {
    choke_service_options options;
    options.upload_slots = 1;
    make(options);
    // Set before registration; the service learns of it only when a turn asks IsChoked.
    pipes[0].choked = false;
    pipes[1].choked = false;
    add(0);
    add(1);
    io.poll();
    // Pipe 0 took the free slot as it was, pipe 1 found none.
    EXPECT_TRUE(pipes[0].actions.empty());
    // Pipe 1 is choked to keep to the single slot but stays registered, so it is the one pipe left
    // in the queue.
    EXPECT_EQ(pipes[1].action_names(), std::vector<std::string>{"choke"});
    EXPECT_EQ(choke->slot_holders(), 1u);
    EXPECT_EQ(queue_length(), 1u);
}

TEST_F(ChokeService, ShutdownReleasesEveryPipeWithoutACall) {
    make();
    add(0);
    add(1);
    io.poll();
    IChokeService* face = service();
    // Keeps the interface object alive beyond choke.reset(), as a kernel still holding its pointer
    // would.
    face->AddRef();
    const int calls[2] = {pipes[0].calls, pipes[1].calls};
    choke.reset();
    EXPECT_EQ(pipes[0].refs(), 1u);
    EXPECT_EQ(pipes[1].refs(), 1u);
    EXPECT_EQ(pipes[0].calls, calls[0]);
    EXPECT_EQ(pipes[1].calls, calls[1]);
    // The kernel's late calls are refused.
    std::uint32_t length = 7;
    EXPECT_EQ(face->AddPipe(&pipes[2], 1), E_UNEXPECTED);
    EXPECT_EQ(face->RemovePipe(&pipes[0]), E_UNEXPECTED);
    EXPECT_EQ(face->GetQueueLength(&length), E_UNEXPECTED);
    // A refused AddPipe must not keep a reference to the pipe.
    EXPECT_EQ(pipes[2].refs(), 1u);
    // Lets time run on after the service is gone, so that a turn still scheduled would come due
    // here.
    io.advance_ms(5000);
    face->Release();
}

struct slot_setting_case {
    const char* stored;           // null: not set
    const char* max_upload_rate;  // null: not set
    const char* upload_limit;     // the kernel's emule.upload_limit, "1" or "0"; null: not set
    unsigned hardware_threads;
    std::uint32_t expected;
};

void PrintTo(const slot_setting_case& c, std::ostream* os) {
    *os << (c.stored ? c.stored : "(not set)") << " rate " << (c.max_upload_rate ? c.max_upload_rate : "(not set)")
        << " upload_limit " << (c.upload_limit ? c.upload_limit : "(not set)") << " threads " << c.hardware_threads;
}

// Derives from the plain parameter fixture, since reading options needs neither pipes nor the
// manual clock.
class ChokeSlotSetting : public ::testing::TestWithParam<slot_setting_case> {};

// A stored count in range holds; unset (or out of range), 4 slots while an
// upload budget is in force, else one per hardware thread from 4 to 16.
TEST_P(ChokeSlotSetting, TheSlotCountComesFromTheHostSettings) {
    std::string error;
    auto database = store_database::open("", error);
    ASSERT_TRUE(database) << error;
    auto settings = value_store::open(database, "settings", error);
    ASSERT_TRUE(settings) << error;
    const slot_setting_case& c = GetParam();
    if (c.stored != nullptr) {
        ASSERT_EQ(settings->set_string("host", "upload_slots", c.stored), S_OK);
    }
    if (c.max_upload_rate != nullptr) {
        ASSERT_EQ(settings->set_string("host", "max_upload_rate", c.max_upload_rate), S_OK);
    }
    if (c.upload_limit != nullptr) {
        ASSERT_EQ(settings->set_bool("emule", "upload_limit", c.upload_limit[0] == '1' ? 1 : 0), S_OK);
    }
    EXPECT_EQ(read_choke_service_options(*settings, c.hardware_threads).upload_slots, c.expected);
}

constexpr const char* budget = "1000000";

INSTANTIATE_TEST_SUITE_P(
    Values, ChokeSlotSetting,
    ::testing::Values(
        // Stored in range: taken whatever the budget.
        slot_setting_case{"8", budget, nullptr, 15, 8}, slot_setting_case{"1", nullptr, nullptr, 15, 1},
        slot_setting_case{"1000", budget, "1", 2, 1000}, slot_setting_case{"6", nullptr, "0", 15, 6},
        // Unset or out of range, with a budget: 4.
        slot_setting_case{nullptr, budget, nullptr, 15, 4}, slot_setting_case{"0", budget, "1", 15, 4},
        slot_setting_case{"-3", budget, nullptr, 15, 4}, slot_setting_case{"1001", budget, nullptr, 15, 4},
        slot_setting_case{"many", budget, nullptr, 15, 4},
        // Without a budget (no rate, a rate of 0 or out of range, or the
        // kernel's sends not scheduled): one per hardware thread, 4 to 16.
        slot_setting_case{nullptr, nullptr, nullptr, 15, 15}, slot_setting_case{nullptr, "0", "1", 8, 8},
        slot_setting_case{"many", "-5", nullptr, 12, 12}, slot_setting_case{nullptr, budget, "0", 6, 6},
        slot_setting_case{nullptr, nullptr, nullptr, 2, 4}, slot_setting_case{nullptr, nullptr, nullptr, 0, 4},
        slot_setting_case{nullptr, nullptr, nullptr, 64, 16}));

}  // namespace
