/*
 * Checks that the lock counts its owner's entries and opens to another thread only after as many
 * leaves.
 */
#include "platform/win32/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool other_thread_can_enter(critical_section& lock) {
    bool entered = false;
    std::thread other([&] {
        entered = lock.try_enter();
        if (entered) lock.leave();
    });
    other.join();
    return entered;
}

TEST(critical_section, owner_reenters_and_others_wait_for_the_last_leave) {
    critical_section lock;
    lock.enter();
    lock.enter();
    // A successful try counts as a third entry, so three leaves are needed below.
    EXPECT_TRUE(lock.try_enter());
    EXPECT_FALSE(other_thread_can_enter(lock));
    lock.leave();
    lock.leave();
    EXPECT_FALSE(other_thread_can_enter(lock));
    lock.leave();
    EXPECT_TRUE(other_thread_can_enter(lock));
}

}  // namespace
