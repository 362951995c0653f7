#include "host/services/asyn_io_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "host/services/asyn_io_service_core.h"
#include "io_test_support.h"
#include "platform/win32/clock.h"

namespace {

using io_test::message_sink;
using io_test::operation_sink;
using io_test::timer_sink;

using io_test::loop_thread;

// Bounds the wait, so that a lost wake-up fails the test instead of hanging it. The result is not
// consumed, and the caller can still call get() afterwards.
template <typename T>
bool ready_within_seconds(std::future<T>& f, int seconds = 10) {
    return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

// Gives each timer test a hand-moved clock, so that due times can be compared exactly and no test
// sleeps.
class ManualTime : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        t0 = kp_clock::now_ms();
    }
    // The clock mode is shared by the whole process, so it must go back to real time or later
    // tests would run on a clock that nobody moves.
    void TearDown() override { kp_clock::use_real(); }

    // Turns the recorded calls into pairs of timer id and milliseconds since t0, because the
    // manual clock need not start at zero.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> fired(const timer_sink& sink) const {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
        for (const auto& call : sink.calls) out.emplace_back(call.id, call.at_ms - t0);
        return out;
    }

    // The sinks outlive the service, which may still hold them at the end.
    timer_sink sink;
    timer_sink other;
    host_io_service io;
    IAsynIoService* service = io.service();
    std::uint64_t t0 = 0;
};

using times = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

TEST_F(ManualTime, RepeatAndOneShotTimersFireAtTheirDueTimesInOrder) {
    ASSERT_EQ(service->SetTimer(&sink, 1, 1000, 1), S_OK);
    ASSERT_EQ(service->SetTimer(&sink, 2, 2500, 0), S_OK);
    ASSERT_EQ(service->SetTimer(&sink, 3, 0, 0), S_OK);  // a period of 0 counts as 1 ms

    io.advance_ms(3500);
    // Timer 1 is next due at 4000, beyond the advance, so it appears three times here. Timer 3 was
    // set last but is due first, at 1 ms.
    EXPECT_EQ(fired(sink), (times{{3, 1}, {1, 1000}, {1, 2000}, {2, 2500}, {1, 3000}}));
    // The clock ends at the full distance asked for, not at the last delivery, which was at 3000.
    EXPECT_EQ(kp_clock::now_ms(), t0 + 3500);

    sink.calls.clear();
    io.advance_ms(2000);
    // This advance covers 3500 to 5500. The repeats stay on multiples of 1000 from the first
    // setting; counting anew from the end of the previous advance would give 4500 instead.
    EXPECT_EQ(fired(sink), (times{{1, 4000}, {1, 5000}}));  // the one-shots are gone
    EXPECT_EQ(service->KillTimer(&sink, 2), S_FALSE);
}

// The sink set first is declared after the other in the fixture and so has the higher address. A
// tie broken by address would therefore give the opposite order.
TEST_F(ManualTime, TimersDueAtTheSameTimeFireInTheOrderTheyWereSet) {
    ASSERT_EQ(service->SetTimer(&other, 7, 500, 0), S_OK);
    ASSERT_EQ(service->SetTimer(&sink, 9, 500, 0), S_OK);
    // Each sink records only its own calls, so the order between the two needs a list that both
    // reactions append to.
    std::vector<IAsynTimerEvents*> order;
    sink.reaction = [&](std::uint32_t) { order.push_back(&sink); };
    other.reaction = [&](std::uint32_t) { order.push_back(&other); };
    io.advance_ms(500);
    EXPECT_EQ(order, (std::vector<IAsynTimerEvents*>{&other, &sink}));
}

TEST_F(ManualTime, SettingAnActiveTimerAgainRestartsIt) {
    ASSERT_EQ(service->SetTimer(&sink, 1, 1000, 1), S_OK);
    io.advance_ms(600);
    ASSERT_EQ(service->SetTimer(&sink, 1, 1000, 0), S_OK);  // restarted, now one-shot
    // This reaches 1599 ms. The first setting was due at 1000, so an empty record proves that the
    // restart dropped the old due time.
    io.advance_ms(999);
    EXPECT_TRUE(sink.calls.empty());
    // The restart at 600 makes the timer due at 1600. The long advance also shows that the new
    // one-shot setting replaced the repeating one, which would have fired again at 2600.
    io.advance_ms(5000);
    EXPECT_EQ(fired(sink), (times{{1, 1600}}));
    EXPECT_EQ(sink.refs(), 1u);  // the service let go of the sink with its last timer
}

TEST_F(ManualTime, NothingIsDeliveredAfterAKill) {
    ASSERT_EQ(service->SetTimer(&sink, 1, 1000, 1), S_OK);
    ASSERT_EQ(service->SetTimer(&sink, 2, 1000, 1), S_OK);
    ASSERT_EQ(service->SetTimer(&other, 1, 1000, 1), S_OK);
    // Timer 1 kills timer 2, which is due at the same instant.
    sink.reaction = [&](std::uint32_t id) {
        if (id == 1) {
            EXPECT_EQ(service->KillTimer(&sink, 2), S_OK);
        }
    };
    io.advance_ms(1000);
    // Both timers were due at 1000, so the service must notice a kill made by one delivery before
    // it makes the next one of the same instant.
    EXPECT_EQ(fired(sink), (times{{1, 1000}}));

    EXPECT_EQ(service->KillTimers(&sink), S_OK);
    // KillTimers has already removed timer 1 along with the rest of this sink's timers, so there
    // is nothing left to kill.
    EXPECT_EQ(service->KillTimer(&sink, 1), S_FALSE);
    io.advance_ms(5000);
    EXPECT_EQ(fired(sink), (times{{1, 1000}}));
    // The clock has moved 1000 + 5000 ms, which makes six periods of 1000.
    EXPECT_EQ(other.calls.size(), 6u);  // another sink's timer is not touched
    EXPECT_EQ(sink.refs(), 1u);
    EXPECT_EQ(service->SetTimer(nullptr, 1, 10, 0), E_INVALIDARG);
}

TEST_F(ManualTime, ATimerSetByADeliveryFiresWithinTheSameAdvance) {
    sink.reaction = [&](std::uint32_t id) {
        if (id == 1) service->SetTimer(&sink, 2, 300, 0);
    };
    ASSERT_EQ(service->SetTimer(&sink, 1, 1000, 0), S_OK);
    io.advance_ms(2000);
    // The new timer counts from the instant of the delivery that set it: 1000 + 300 = 1300. This
    // works only if the clock stands at each due time during delivery and does not jump straight
    // to 2000.
    EXPECT_EQ(fired(sink), (times{{1, 1000}, {2, 1300}}));
}

TEST_F(ManualTime, AdvanceFromAnotherThreadDeliversOnTheLoopThread) {
    message_sink messages;
    ASSERT_EQ(service->RegisterMessageSink(&messages), S_OK);
    // What a delivery queues runs before the next instant's timers.
    sink.reaction = [&](std::uint32_t) { service->PostMessage(&messages, kp_clock::now_ms() - t0, 0, 0); };
    // The message sink records a call after its reaction, so during the first message one timer
    // call stands against zero delivered messages. Had the timer at 500 run before the message
    // queued at 250, the count would be 2 and not 1.
    messages.reaction = [&](std::uintptr_t, std::uintptr_t, std::uintptr_t) {
        EXPECT_EQ(sink.calls.size(), messages.delivered() + 1);
    };
    ASSERT_EQ(service->SetTimer(&sink, 1, 250, 1), S_OK);
    {
        loop_thread loop(io);
        io.advance_ms(1000);
        for (const auto& call : sink.calls) EXPECT_EQ(call.thread, loop.id());
        // An empty round trip through the loop lets the message queued by the timer at 1000
        // finish, so that the count of 4 below holds.
        io.call([] {});
    }
    EXPECT_EQ(fired(sink), (times{{1, 250}, {1, 500}, {1, 750}, {1, 1000}}));
    EXPECT_EQ(messages.delivered(), 4u);
    service->UnregisterMessageSink(&messages);
}

TEST(AsynIoServiceTimers, RealTimeTimerWakesTheRunningLoop) {
    kp_clock::use_real();
    host_io_service io;
    timer_sink sink;
    std::promise<std::uint64_t> fired;
    sink.reaction = [&](std::uint32_t) { fired.set_value(kp_clock::now_ms()); };
    loop_thread loop(io);
    std::uint64_t set_at = 0;
    // Runs on the loop thread and reads the clock before setting the timer, so set_at + 20 is a
    // true lower bound. No upper bound is checked, as a busy machine may deliver late.
    io.call([&] {
        set_at = kp_clock::now_ms();
        io.service()->SetTimer(&sink, 1, 20, 0);
    });
    auto future = fired.get_future();
    ASSERT_TRUE(ready_within_seconds(future));
    EXPECT_GE(future.get(), set_at + 20);
    EXPECT_EQ(sink.calls.at(0).thread, loop.id());
}

TEST(AsynIoServiceTimers, AKillOnAHostThreadReturnsAfterTheRunningDelivery) {
    kp_clock::use_real();
    timer_sink sink;
    host_io_service io;
    std::atomic<bool> killed{false};
    std::atomic<int> late{0};
    std::atomic<int> count{0};
    std::promise<void> busy;
    sink.reaction = [&](std::uint32_t) {
        if (killed) ++late;
        // Must test for equality: the timer keeps repeating, and a second set_value on the same
        // promise would throw.
        if (++count == 20) busy.set_value();
    };
    loop_thread loop(io);
    ASSERT_EQ(io.service()->SetTimer(&sink, 1, 1, 1), S_OK);  // from a host thread
    auto future = busy.get_future();
    ASSERT_TRUE(ready_within_seconds(future));
    EXPECT_EQ(io.service()->KillTimers(&sink), S_OK);
    // Raised only after KillTimers has returned, so a delivery that starts from here on counts as
    // late.
    killed = true;
    // Gives the loop one more turn, in which a delivery wrongly left behind could still show up
    // before the count is read.
    io.call([] {});
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(sink.refs(), 1u);
}

// ---------------------------------------------------------------------------
// Messages

TEST(AsynIoServiceMessages, PostsFromSeveralThreadsArriveOnceEachAndInOrderPerThread) {
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    host_io_service io;
    IAsynIoService* service = io.service();
    message_sink sink;
    ASSERT_EQ(service->RegisterMessageSink(&sink), S_OK);
    std::promise<void> all_in;
    std::atomic<int> count{0};
    sink.reaction = [&](std::uintptr_t, std::uintptr_t, std::uintptr_t) {
        if (++count == threads * per_thread) all_in.set_value();
    };
    loop_thread loop(io);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        // The poster's number is captured by value, since the loop variable changes while the
        // threads run.
        posters.emplace_back([&, t] {
            // The first argument names the poster and the second numbers its messages. If a post
            // is refused, the total of 8000 is never reached and the bounded wait below fails.
            for (int i = 0; i < per_thread; ++i) ASSERT_EQ(service->PostMessage(&sink, t, i, 0), S_OK);
        });
    }
    for (auto& p : posters) p.join();
    auto future = all_in.get_future();
    ASSERT_TRUE(ready_within_seconds(future));
    // The reaction runs before its call is recorded: one more turn of the
    // loop lets the last delivery finish.
    std::promise<void> drained;
    io.post([&] { drained.set_value(); });
    drained.get_future().wait();

    // Holds the number expected next from each poster. After messages 0 and 1 of poster 2, only 2
    // is accepted from it, so a loss, a repeat or a swap shows up. Order between posters is left
    // open.
    std::vector<std::uintptr_t> next(threads, 0);
    for (const auto& call : sink.calls()) {
        EXPECT_FALSE(call.cancelled);
        EXPECT_EQ(call.thread, loop.id());
        // Must stop the test on failure, because the value is used as an index on the next line.
        ASSERT_LT(call.a, static_cast<std::uintptr_t>(threads));
        EXPECT_EQ(call.b, next[call.a]++);
    }
    EXPECT_EQ(next, std::vector<std::uintptr_t>(threads, per_thread));
    EXPECT_EQ(service->UnregisterMessageSink(&sink), S_OK);
    EXPECT_EQ(sink.refs(), 1u);
}

TEST(AsynIoServiceMessages, SendRunsInlineOnTheLoopThreadAndWaitsForTheLoopElsewhere) {
    host_io_service io;
    IAsynIoService* service = io.service();
    message_sink sink;
    ASSERT_EQ(service->RegisterMessageSink(&sink), S_OK);
    loop_thread loop(io);

    // From a host thread: queued, and handled on the loop before Send returns.
    std::atomic<int> handled{0};
    sink.reaction = [&](std::uintptr_t a, std::uintptr_t, std::uintptr_t) {
        EXPECT_TRUE(io.on_loop_thread());
        handled = static_cast<int>(a);
    };
    EXPECT_EQ(service->SendMessage(&sink, 41, 0, 0), S_OK);
    // Read without further waiting: the send itself has to block until the loop has handled the
    // message.
    EXPECT_EQ(handled.load(), 41);

    // On the loop thread: inside the call.
    io.call([&] {
        // Queueing and waiting here would deadlock, as the loop thread would be waiting for
        // itself.
        EXPECT_EQ(service->SendMessage(&sink, 42, 0, 0), S_OK);
        EXPECT_EQ(handled.load(), 42);
    });
    EXPECT_EQ(sink.delivered(), 2u);
    EXPECT_EQ(sink.calls().at(1).thread, loop.id());
    service->UnregisterMessageSink(&sink);
}

TEST(AsynIoServiceMessages, UnregisterHandsEveryQueuedMessageToOnCancelOnceBeforeItReturns) {
    host_io_service io;  // the loop does not run: everything stays queued
    IAsynIoService* service = io.service();
    message_sink sink;
    message_sink bystander;
    ASSERT_EQ(service->RegisterMessageSink(&sink), S_OK);
    ASSERT_EQ(service->RegisterMessageSink(&bystander), S_OK);
    for (std::uintptr_t i = 0; i < 100; ++i) {
        // Three different values per message reveal arguments that are swapped or lost on the way
        // to the cancellation.
        ASSERT_EQ(service->PostMessage(&sink, i, i + 1, i + 2), S_OK);
        ASSERT_EQ(service->PostMessage(&bystander, i, 0, 0), S_OK);
    }

    EXPECT_EQ(service->UnregisterMessageSink(&sink), S_OK);
    const auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 100u);
    for (std::uintptr_t i = 0; i < 100; ++i) {
        EXPECT_TRUE(calls[i].cancelled);
        EXPECT_EQ(calls[i].a, i);
        EXPECT_EQ(calls[i].b, i + 1);
        EXPECT_EQ(calls[i].c, i + 2);
        // Cancellations run on the thread that unregisters, not on the loop thread.
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(sink.refs(), 1u);

    io.poll();
    EXPECT_EQ(sink.calls().size(), 100u);  // nothing more, ever
    // The two sinks' messages were queued alternately, so removing one sink's must leave the
    // other's in place.
    EXPECT_EQ(bystander.delivered(), 100u);
    EXPECT_EQ(service->PostMessage(&sink, 1, 2, 3), E_FAIL);
    EXPECT_EQ(service->SendMessage(&sink, 1, 2, 3), E_FAIL);
    EXPECT_EQ(service->UnregisterMessageSink(&sink), S_FALSE);
    service->UnregisterMessageSink(&bystander);
}

TEST(AsynIoServiceMessages, UnregisterAmidPostsFromSeveralThreadsLosesNothingAndDeliversNothingLate) {
    constexpr int threads = 4;
    host_io_service io;
    IAsynIoService* service = io.service();
    message_sink sink;
    ASSERT_EQ(service->RegisterMessageSink(&sink), S_OK);
    std::atomic<bool> unregistered{false};
    std::atomic<int> late{0};
    std::atomic<int> delivered{0};
    std::promise<void> busy;
    sink.reaction = [&](std::uintptr_t, std::uintptr_t, std::uintptr_t) {
        if (unregistered) ++late;
        // Waiting for 1000 deliveries makes the unregistration land while posts and deliveries are
        // in full flow.
        if (++delivered == 1000) busy.set_value();
    };
    loop_thread loop(io);
    std::atomic<int> accepted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            while (service->PostMessage(&sink, 0, 0, 0) == S_OK) ++accepted;
        });
    }
    auto future = busy.get_future();
    ASSERT_TRUE(ready_within_seconds(future));
    EXPECT_EQ(service->UnregisterMessageSink(&sink), S_OK);
    unregistered = true;
    // Joined before the totals are compared, because a poster counts a post only after the call
    // has returned. The posters end by themselves once the sink is unregistered and a post is
    // refused.
    for (auto& p : posters) p.join();
    io.call([] {});  // a turn of the loop after the unregistration

    EXPECT_EQ(late.load(), 0);
    // Each accepted post must end exactly one way, delivered or cancelled.
    EXPECT_EQ(sink.delivered() + sink.cancelled(), static_cast<std::size_t>(accepted.load()));
    EXPECT_EQ(sink.refs(), 1u);
}

TEST(AsynIoServiceMessages, ASendWaitingOnAnotherThreadFailsWhenItsSinkIsUnregistered) {
    host_io_service io;  // no loop: the send stays queued
    IAsynIoService* service = io.service();
    message_sink sink;
    ASSERT_EQ(service->RegisterMessageSink(&sink), S_OK);
    auto sent = std::async(std::launch::async, [&] { return service->SendMessage(&sink, 7, 8, 9); });
    // The send must be in the queue before the sink goes. If it came afterwards it would be
    // refused with E_FAIL, not aborted with E_ABORT.
    io.wait_until_queued(1);
    EXPECT_EQ(service->UnregisterMessageSink(&sink), S_OK);
    ASSERT_TRUE(ready_within_seconds(sent));
    EXPECT_EQ(sent.get(), E_ABORT);
    ASSERT_EQ(sink.calls().size(), 1u);
    EXPECT_TRUE(sink.calls()[0].cancelled);
    EXPECT_EQ(sink.calls()[0].a, 7u);
}

TEST(AsynIoServiceMessages, RegistrationRules) {
    host_io_service io;
    IAsynIoService* service = io.service();
    message_sink sink;
    EXPECT_EQ(service->PostMessage(&sink, 1, 2, 3), E_FAIL);
    EXPECT_EQ(service->SendMessage(&sink, 1, 2, 3), E_FAIL);
    EXPECT_EQ(service->RegisterMessageSink(&sink), S_OK);
    EXPECT_EQ(service->RegisterMessageSink(&sink), S_FALSE);
    EXPECT_EQ(service->RegisterMessageSink(nullptr), E_INVALIDARG);
    // One reference is the sink's own and one the service's; the repeated registration added none.
    EXPECT_EQ(sink.refs(), 2u);
    EXPECT_EQ(service->UnregisterMessageSink(&sink), S_OK);
    EXPECT_EQ(sink.refs(), 1u);
    EXPECT_TRUE(sink.calls().empty());
}

TEST(AsynIoServiceMessages, HostWorkRunsOnTheLoopThreadLater) {
    host_io_service io;
    bool ran = false;
    io.post([&] {
        EXPECT_TRUE(io.on_loop_thread());
        ran = true;
    });
    EXPECT_FALSE(ran);
    // The thread that calls poll counts as the loop thread only while poll runs the work, as the
    // check inside the posted function shows.
    EXPECT_FALSE(io.on_loop_thread());
    io.poll();
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------
// Shutdown, state, operations, memory

TEST(AsynIoServiceLife, DestroyingTheServiceCancelsQueuedMessagesAndLetsGoOfEverySink) {
    timer_sink timers;
    message_sink messages;
    operation_sink completions;
    IAsynIoService* face = nullptr;
    IAsynIoOperation* operation = nullptr;
    {
        host_io_service io;
        face = io.service();
        // This extra reference keeps the interface usable after its owner is destroyed at the end
        // of the block.
        face->AddRef();
        EXPECT_EQ(face->GetState(), 0);
        ASSERT_EQ(face->RegisterMessageSink(&messages), S_OK);
        ASSERT_EQ(face->SetTimer(&timers, 1, 10, 1), S_OK);
        ASSERT_EQ(face->PostMessage(&messages, 1, 0, 0), S_OK);
        ASSERT_EQ(face->PostMessage(&messages, 2, 0, 0), S_OK);
        ASSERT_EQ(face->CreateOperation(&completions, &operation), S_OK);
        // Queued but never run, as the loop is not turned. Unlike the messages, which are handed
        // back as cancelled, this completion is dropped silently.
        ASSERT_EQ(face->CompleteOperation(operation), S_OK);
    }
    EXPECT_EQ(messages.cancelled(), 2u);
    EXPECT_EQ(messages.delivered(), 0u);
    EXPECT_EQ(messages.refs(), 1u);
    EXPECT_EQ(timers.refs(), 1u);
    EXPECT_TRUE(timers.calls.empty());
    EXPECT_TRUE(completions.completions.empty());

    // The face outlives its owner and refuses everything.
    EXPECT_EQ(face->GetState(), 1);
    EXPECT_EQ(face->PostMessage(&messages, 1, 0, 0), E_FAIL);
    EXPECT_EQ(face->SetTimer(&timers, 1, 10, 0), E_UNEXPECTED);
    IAsynTcpSocket* socket = nullptr;
    EXPECT_EQ(face->CreateTcpSocket(&socket), E_UNEXPECTED);
    // The test still holds the operation, and the operation holds its sink, so both must be let go
    // before the sink's count can be back at 1.
    operation->Close();
    operation->Release();
    EXPECT_EQ(completions.refs(), 1u);
    // Zero shows that the test held the last reference and that neither the destroyed owner nor
    // the operation left one behind.
    EXPECT_EQ(face->Release(), 0u);
}

TEST(AsynIoServiceOperations, CompleteOperationDeliversTheStoredResultOnceOnALaterTurn) {
    host_io_service io;
    IAsynIoService* service = io.service();
    operation_sink sink;
    IAsynIoOperation* operation = nullptr;
    ASSERT_EQ(service->CreateOperation(&sink, &operation), S_OK);
    ASSERT_EQ(operation->SetUserValue(0x1234), S_OK);
    ASSERT_EQ(operation->SetResult(10054, 7), S_OK);
    sink.reaction = [](IAsynIoOperation* op) {
        std::uintptr_t value = 0;
        op->GetUserValue(&value);
        EXPECT_EQ(value, 0x1234u);
    };
    // The sink notes whether a completion arrives while start is still running the request; the
    // check of inside_start below relies on this.
    EXPECT_EQ(sink.start([&] { return service->CompleteOperation(operation); }), S_OK);
    EXPECT_EQ(service->CompleteOperation(operation), E_UNEXPECTED);  // one request at a time
    EXPECT_TRUE(sink.completions.empty());
    io.poll();
    ASSERT_EQ(sink.completions.size(), 1u);
    EXPECT_EQ(sink.completions[0].error, 10054u);
    EXPECT_EQ(sink.completions[0].bytes, 7u);
    EXPECT_FALSE(sink.completions[0].inside_start);

    // Closed before its turn: never delivered.
    ASSERT_EQ(service->CompleteOperation(operation), S_OK);
    ASSERT_EQ(operation->Close(), S_OK);
    io.poll();
    EXPECT_EQ(sink.completions.size(), 1u);
    EXPECT_EQ(service->CompleteOperation(operation), E_UNEXPECTED);
    EXPECT_EQ(sink.refs(), 1u);
    operation->Release();
}

TEST(AsynIoServiceOperations, BufferAndWindowStayInsideTheBuffer) {
    host_io_service io;
    operation_sink sink;
    IAsynIoOperation* operation = nullptr;
    ASSERT_EQ(io.service()->CreateOperation(&sink, &operation), S_OK);
    std::uint8_t* buffer = nullptr;
    // Starting at 1 makes the zeros checked below prove that the getters wrote their results.
    std::uint32_t offset = 1, length = 1, size = 1;
    operation->GetBuffer(&buffer);
    operation->GetBufferSize(&size);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    ASSERT_EQ(operation->AllocateBuffer(100), S_OK);
    operation->GetWindow(&offset, &length);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 100u);
    // 40 + 60 reaches exactly the end of the 100 bytes and is allowed; 40 + 61 is one byte too
    // many.
    EXPECT_EQ(operation->SetWindow(40, 60), S_OK);
    EXPECT_EQ(operation->SetWindow(40, 61), E_INVALIDARG);
    // In 32 bits the sum comes to 1, which a plain comparison with the size would accept.
    EXPECT_EQ(operation->SetWindow(0xFFFFFFFFu, 2), E_INVALIDARG);  // would wrap
    // A refused window leaves the last accepted one in force.
    operation->GetWindow(&offset, &length);
    EXPECT_EQ(offset, 40u);
    EXPECT_EQ(length, 60u);
    // Allocating zero bytes gives up the old buffer, and the getter reports null again.
    ASSERT_EQ(operation->AllocateBuffer(0), S_OK);
    operation->GetBuffer(&buffer);
    EXPECT_EQ(buffer, nullptr);
    operation->Close();
    operation->Release();
}

TEST(AsynIoServiceMemory, PiecesAreLentAndTakenBackOnce) {
    host_io_service io;
    IAsynIoService* service = io.service();
    std::uint32_t size = 0;
    ASSERT_EQ(service->GetPieceSize(&size), S_OK);
    ASSERT_GT(size, 0u);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(service->LendPiece(&a), S_OK);
    ASSERT_EQ(service->LendPiece(&b), S_OK);
    ASSERT_NE(a, b);
    std::memset(a, 0xAB, size);  // the whole piece is usable (ASan checks it)
    EXPECT_EQ(io.lent_pieces(), 2u);
    EXPECT_EQ(service->TakeBackPiece(a), S_OK);
    EXPECT_EQ(service->TakeBackPiece(a), E_INVALIDARG);  // given back already
    int not_lent = 0;
    EXPECT_EQ(service->TakeBackPiece(&not_lent), E_INVALIDARG);
    // Null is accepted and changes nothing: the count below is still 1, for the piece not yet
    // returned.
    EXPECT_EQ(service->TakeBackPiece(nullptr), S_OK);
    EXPECT_EQ(io.lent_pieces(), 1u);
    EXPECT_EQ(service->TakeBackPiece(b), S_OK);
}

// The lender is bounded: past max_lent_pieces it answers E_OUTOFMEMORY with
// null, and a piece given back can be lent again; the peak is kept.
TEST(AsynIoServiceMemory, LendingStopsAtItsBoundAndResumesWhenPiecesComeBack) {
    host_io_service io;
    IAsynIoService* service = io.service();
    std::vector<void*> lent;
    void* piece = nullptr;
    while (service->LendPiece(&piece) == S_OK) {
        lent.push_back(piece);
        ASSERT_LE(lent.size(), kp_host_io::service_core::max_lent_pieces);
    }
    EXPECT_EQ(piece, nullptr);
    EXPECT_EQ(lent.size(), kp_host_io::service_core::max_lent_pieces);
    EXPECT_EQ(service->LendPiece(&piece), E_OUTOFMEMORY);
    ASSERT_EQ(service->TakeBackPiece(lent.back()), S_OK);
    lent.pop_back();
    ASSERT_EQ(service->LendPiece(&piece), S_OK);
    lent.push_back(piece);
    for (void* p : lent) EXPECT_EQ(service->TakeBackPiece(p), S_OK);
    EXPECT_EQ(io.lent_pieces(), 0u);
    EXPECT_EQ(io.peak_lent_pieces(), kp_host_io::service_core::max_lent_pieces);
}

}  // namespace
