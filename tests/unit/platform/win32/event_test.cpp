/*
 * Checks that the event stays set for later and simultaneous waiters until it is reset, and that
 * two events can pass control back and forth between threads.
 */
#include "platform/win32/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(manual_reset_event, stays_signalled_until_reset) {
    manual_reset_event event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0));
    event.wait();
    EXPECT_TRUE(event.wait(manual_reset_event::infinite));
    event.reset();
    EXPECT_FALSE(event.wait(0));

    manual_reset_event signalled(true);
    EXPECT_TRUE(signalled.wait(0));
}

TEST(manual_reset_event, hands_control_between_two_threads) {
    manual_reset_event request;
    manual_reset_event answer;
    int shared = 0;
    std::thread worker([&] {
        for (int round = 0; round < 100; ++round) {
            request.wait();
            // Reset before answering: once answer is set, the main thread may set the next
            // request, and a later reset would wipe it out.
            request.reset();
            shared += 1;
            answer.set();
        }
    });
    for (int round = 0; round < 100; ++round) {
        // Reset before the request goes out, otherwise the wait below could pass on the previous
        // round's answer.
        answer.reset();
        request.set();
        ASSERT_TRUE(answer.wait(manual_reset_event::infinite));
        EXPECT_EQ(shared, round + 1);
    }
    worker.join();
}

TEST(manual_reset_event, one_set_releases_every_waiter) {
    manual_reset_event go;
    manual_reset_event all_waiting;
    std::atomic<int> waiting{0};
    std::atomic<int> released{0};
    constexpr int waiters = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            if (++waiting == waiters) all_waiting.set();
            go.wait();
            ++released;
        });
    }
    all_waiting.wait();
    // Holds however the threads are scheduled, since go is not yet set. A thread that has counted
    // itself but not reached its wait still gets through later.
    EXPECT_EQ(released.load(), 0);
    go.set();
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), waiters);
}

}  // namespace
