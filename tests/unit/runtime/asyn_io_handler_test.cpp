#include "runtime/asyn_io_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <vector>

#include "platform/win32/clock.h"
#include "runtime/asyn_tcp_listener.h"
#include "runtime/timeout_handler.h"
#include "unit/runtime/real_loop.h"

namespace {

// Every delivery to any watched handler, counted outside the handlers so
// that a delivery to a destroyed one is seen too.
std::atomic<int> g_timer_deliveries{0};
std::atomic<int> g_completions{0};

class watched : public asyn_io_handler, public timeout_handler {
public:
    void on_complete(asyn_io_operation*) override {
        ++g_completions;
        if (completed) completed();
    }
    void on_timer(std::uint32_t) override { ++g_timer_deliveries; }
    std::function<void()> completed;
};

// Connects a plain socket to 127.0.0.1:port and closes it.
void poke(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

class manual_time_loop : public ::testing::Test {
protected:
    void SetUp() override {
        kp_clock::use_manual();
        g_timer_deliveries = 0;
        g_completions = 0;
    }
    void TearDown() override { kp_clock::use_real(); }
};

// One timer (100 ms, repeating), one accept pending on a listener that
// outlives the handler, and one operation completed by the kernel itself
// whose completion is still on its way.
void arm(watched& handler, asyn_tcp_listener& listener) {
    ASSERT_TRUE(handler.set_timer(1, 100, true));
    ASSERT_TRUE(listener.accept(handler.create_operation(0)));
    asyn_io_operation* done = handler.create_operation(0);
    done->host_operation()->SetResult(0, 0);
    ASSERT_TRUE(done->complete());
}

TEST_F(manual_time_loop, a_handler_gets_its_timers_and_completions_while_it_lives_and_nothing_after) {
    real_loop loop;
    asyn_tcp_listener* listener = nullptr;
    std::uint16_t port = 0;
    loop.on_loop([&] {
        listener = new asyn_tcp_listener();
        ASSERT_TRUE(listener->listen(inet_addr("127.0.0.1"), 0, 4));
        socket_address address{};
        listener->get_local_address(address);
        port = ntohs(address.port);
    });
    ASSERT_NE(port, 0u);

    // Alive: everything arrives.
    watched* alive = nullptr;
    std::promise<void> accepted;
    auto accept_done = accepted.get_future();
    loop.on_loop([&] {
        alive = new watched();
        alive->completed = [&] {
            if (g_completions.load() == 2) accepted.set_value();
        };
        arm(*alive, *listener);
    });
    loop.io().advance_ms(350);
    EXPECT_EQ(g_timer_deliveries.load(), 3);
    EXPECT_EQ(g_completions.load(), 1);
    poke(port);
    ASSERT_TRUE(ready(accept_done));
    loop.on_loop([&] { delete alive; });

    // Deleted with all of it pending: nothing arrives. A second handler's
    // accept, set after the first's, takes the next connection: once it
    // completes, the deleted handler's accept would have completed too.
    g_timer_deliveries = 0;
    g_completions = 0;
    watched* sentinel = nullptr;
    std::promise<void> sentinel_accepted;
    auto sentinel_done = sentinel_accepted.get_future();
    loop.on_loop([&] {
        auto* doomed = new watched();
        arm(*doomed, *listener);
        delete doomed;
        sentinel = new watched();
        sentinel->completed = [&] { sentinel_accepted.set_value(); };
        ASSERT_TRUE(listener->accept(sentinel->create_operation(0)));
    });
    loop.io().advance_ms(1000);
    poke(port);
    ASSERT_TRUE(ready(sentinel_done));
    EXPECT_EQ(g_timer_deliveries.load(), 0);
    EXPECT_EQ(g_completions.load(), 1);  // the sentinel's
    loop.on_loop([&] { delete sentinel; });

    loop.on_loop([&] { delete listener; });
}

TEST(asyn_io_handler, releases_only_its_own_operations) {
    real_loop loop;
    loop.on_loop([] {
        watched first, second;
        asyn_io_operation* bare = first.create_operation(0);
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(bare->get_buffer(), nullptr);
        EXPECT_EQ(bare->tag(), -1);
        EXPECT_EQ(bare->state(), operation_state_none);
        asyn_io_operation* buffered = first.create_operation(64);
        ASSERT_NE(buffered, nullptr);
        EXPECT_NE(buffered->get_buffer(), nullptr);
        EXPECT_EQ(buffered->get_buffer_size(), 64u);

        EXPECT_FALSE(second.release_operation(bare));
        EXPECT_EQ(first.operation_count(), 2u);
        EXPECT_TRUE(first.release_operation(bare));
        EXPECT_FALSE(first.release_operation(bare));
        EXPECT_EQ(first.operation_count(), 1u);
        first.release_all_operations();
        EXPECT_EQ(first.operation_count(), 0u);
    });
}

}  // namespace
