/*
 * Checks that calls posted or sent through a delegate sink reach their target with copied
 * arguments, and that a queued call is released whether it runs, is cancelled, is dropped or is
 * refused. A fake message service holds the queue: posted calls wait until the test calls
 * deliver(), and drop_all() discards them. Ownership is read from the use count of a shared token
 * passed as an argument, since a queued call holds one copy of it.
 */
#include "runtime/thread_delegate_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/asyn_io_service.h"
#include "unit/runtime/fake_message_service.h"

namespace {

// Installs the fake service for each test and takes it out again afterwards. The sinks are locals
// of the test body and are gone by TearDown, so a reference still counted there has leaked.
class thread_delegate_call_fixture : public ::testing::Test {
protected:
    void SetUp() override { asyn_io_service::replace(&service); }
    void TearDown() override {
        asyn_io_service::destroy();
        EXPECT_EQ(service.references(), 0u);
    }
    fake_message_service service;
};

struct recorder {
    // The parameters mix values, const references, a 64-bit integer and class types, so that each
    // kind passes through the stored call once.
    void nine(std::string a, const std::string& b, int c, std::uint64_t d, char e, std::vector<int> f, double g,
              std::shared_ptr<int> h, bool i) {
        calls.push_back(a + "|" + b + "|" + std::to_string(c) + "|" + std::to_string(d) + "|" + e + "|" +
                        std::to_string(f.size()) + "|" + std::to_string(static_cast<int>(g)) + "|" +
                        std::to_string(*h) + "|" + (i ? "t" : "f"));
    }
    void none() { calls.push_back("none"); }
    void hold(std::shared_ptr<int>) { calls.push_back("hold"); }
    std::int32_t twice(std::int32_t value) { return value * 2; }
    std::vector<std::string> calls;
};

TEST_F(thread_delegate_call_fixture, posted_calls_run_in_order_on_copies_of_their_arguments) {
    recorder target;
    thread_delegate_call sink;
    auto token = std::make_shared<int>(7);
    {
        // Both strings die with this block, before delivery. A call that kept references to them
        // would read dead objects.
        std::string first = "one";
        const std::string second = "two";
        // 2 to the power of 40 is 1099511627776, which a cut to 32 bits would turn into 0.
        ASSERT_TRUE(sink.post_call(&target, &recorder::nine, first, second, 3, std::uint64_t{1} << 40, 'x',
                                   std::vector<int>{1, 2}, 5.0, token, true));
        first = "changed";
    }
    ASSERT_TRUE(sink.post_call(&target, &recorder::none));
    EXPECT_TRUE(target.calls.empty());
    // One count is the local token, the other the copy inside the queued call.
    EXPECT_EQ(token.use_count(), 2);

    EXPECT_EQ(service.deliver(), 2u);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"one|two|3|1099511627776|x|2|5|7|t", "none"}));
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(thread_delegate_call_fixture, a_dropped_call_is_freed_once_and_never_run) {
    recorder target;
    auto token = std::make_shared<int>(0);
    {
        thread_delegate_call sink;
        ASSERT_TRUE(sink.post_call(&target, &recorder::hold, token));
        ASSERT_TRUE(sink.post_call(&target, &recorder::hold, token));
        // The local token plus one copy in each of the two queued calls.
        EXPECT_EQ(token.use_count(), 3);
    }  // unregistered first: the queued calls are cancelled
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(service.queued(), 0u);
    EXPECT_TRUE(target.calls.empty());

    // The service drops what it holds.
    thread_delegate_call sink;
    ASSERT_TRUE(sink.post_call(&target, &recorder::hold, token));
    // Here the sink is still registered, so the release comes from the service's drop and not from
    // the sink's destructor.
    service.drop_all();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(thread_delegate_call_fixture, a_call_that_cannot_be_posted_is_freed_at_once) {
    recorder target;
    auto token = std::make_shared<int>(0);
    thread_delegate_call sink;
    sink.unregister();
    // The arguments are already packed when posting fails, so post_call itself has to release
    // them.
    EXPECT_FALSE(sink.post_call(&target, &recorder::hold, token));
    EXPECT_EQ(token.use_count(), 1);

    // Without a service the sink never registers.
    asyn_io_service::destroy();
    thread_delegate_call orphan;
    EXPECT_TRUE(orphan.is_closed());
    EXPECT_FALSE(orphan.post_call(&target, &recorder::hold, token));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(thread_delegate_call_fixture, a_sent_call_returns_its_result_or_minus_one_when_dropped) {
    recorder target;
    service.deliver();  // the test thread is the kernel thread
    {
        thread_delegate_call_with_return sink;
        // No deliver() follows: on the kernel thread the call has to complete by itself.
        EXPECT_EQ(sink.send_call(&target, &recorder::twice, 21), 42);
    }

    // From a host thread, a message that the service drops.
    auto dropped = std::async(std::launch::async, [&] {
        thread_delegate_call_with_return sink;
        return sink.send_call(&target, &recorder::twice, 5);
    });
    // Dropping before the message is queued would miss it, and the sender would then wait for an
    // answer that never comes.
    ASSERT_TRUE(service.wait_for_queued(1));
    service.drop_all();
    EXPECT_EQ(dropped.get(), -1);

    // Without a service.
    asyn_io_service::destroy();
    thread_delegate_call_with_return orphan;
    EXPECT_EQ(orphan.send_call(&target, &recorder::twice, 5), -1);
}

// A handler that leaves the unregistration to the base: a message dropped
// then must not reach the half-destroyed object.
class careless_handler : public asyn_message_handler {
public:
    explicit careless_handler(int& cancels) : _cancels(cancels) {}
    void on_message(std::uintptr_t, std::uintptr_t, std::uintptr_t) override {}
    void on_cancel(std::uintptr_t, std::uintptr_t, std::uintptr_t) override { ++_cancels; }

private:
    // Refers to a counter of the test, which can still be read after the handler is deleted.
    int& _cancels;
};

TEST_F(thread_delegate_call_fixture, a_destroyed_handler_receives_nothing) {
    int cancels = 0;
    auto* handler = new careless_handler(cancels);
    // Leaves one message in the queue for the deletion to deal with.
    ASSERT_EQ(handler->post_message(1, 2, 3), S_OK);
    delete handler;
    EXPECT_EQ(service.registered(), 0u);
    EXPECT_EQ(service.queued(), 0u);
    // The pending message vanishes without on_cancel, because the derived part is already gone
    // when the base unregisters.
    EXPECT_EQ(cancels, 0);
}

}  // namespace
