/*
 * Tests how speed limiters are joined into a tree and how a throttled socket passes its calls to
 * the socket it wraps. The join test builds a chain, tries to close it into a cycle, then breaks
 * it and joins again. The socket test connects through the wrapper to a plain listener and then
 * looks at the inner socket to see the effect.
 */
#include "host/services/speed_limiter_imp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asio/ip/tcp.hpp>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

namespace {

using io_test::held;
using io_test::latch;
using io_test::loop_thread;
using io_test::operation_sink;

TEST(SpeedLimiter, JoinsGroupsAndLimitersButNeverItsOwnDescendant) {
    host_io_service io;
    held<ISpeedLimiter> a, b, c;
    held<ISpeedLimiterGroup> group;
    ASSERT_EQ(io.service()->CreateSpeedLimiter(a.out()), S_OK);
    ASSERT_EQ(io.service()->CreateSpeedLimiter(b.out()), S_OK);
    ASSERT_EQ(io.service()->CreateSpeedLimiter(c.out()), S_OK);
    ASSERT_EQ(kp_host_io::create_speed_limiter_group(group.out()), S_OK);

    // These joins build a chain: c under b, b under a, a under the group.
    EXPECT_EQ(a->JoinGroup(group.get()), S_OK);
    EXPECT_EQ(b->JoinGroup(a.get()), S_OK);
    EXPECT_EQ(c->JoinGroup(b.get()), S_OK);
    EXPECT_EQ(a->JoinGroup(c.get()), E_INVALIDARG);  // c is under a
    EXPECT_EQ(a->JoinGroup(a.get()), E_INVALIDARG);
    io_test::message_sink not_a_limiter;
    EXPECT_EQ(a->JoinGroup(&not_a_limiter), E_INVALIDARG);
    // Joining null leaves the parent. With c out of b, a is no longer above c and may go under it.
    EXPECT_EQ(c->JoinGroup(nullptr), S_OK);
    EXPECT_EQ(a->JoinGroup(c.get()), S_OK);  // no longer a cycle
    EXPECT_EQ(a->JoinGroup(nullptr), S_OK);
}

TEST(SpeedLimiter, AThrottledSocketForwardsToItsSocketWithTheSameOperation) {
    // The sink and the latch are declared before the service, so they are destroyed after it and
    // the operation that reports to them.
    operation_sink sink;
    latch done;
    host_io_service io;
    held<IAsynTcpSocket> inner, throttled;
    held<ISpeedLimiter> limiter;
    held<IAsynIoOperation> op;
    ASSERT_EQ(io.service()->CreateTcpSocket(inner.out()), S_OK);
    ASSERT_EQ(io.service()->CreateSpeedLimiter(limiter.out()), S_OK);
    ASSERT_EQ(io.service()->CreateThrottledTcpSocket(inner.get(), limiter.get(), throttled.out()), S_OK);
    // The inner socket is required, while the limiter may be null, as the next call shows. That
    // call also replaces the throttled socket, so the rest runs without a limiter.
    EXPECT_EQ(io.service()->CreateThrottledTcpSocket(nullptr, limiter.get(), throttled.out()), E_INVALIDARG);
    ASSERT_EQ(io.service()->CreateThrottledTcpSocket(inner.get(), nullptr, throttled.out()), S_OK);
    io_test::make_operation(io.service(), &sink, 0, op);

    asio::io_context far_context;
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so the connect
    // can succeed before accept is called.
    asio::ip::tcp::acceptor far(far_context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    sink.reaction = [&](IAsynIoOperation*) { done.fire(); };
    loop_thread loop(io);
    io.call([&] { EXPECT_EQ(throttled->Connect(op.get(), 9, "127.0.0.1", far.local_endpoint().port(), 0), S_OK); });
    asio::ip::tcp::socket accepted(far_context);
    far.accept(accepted);
    // The sink's completions are read only after this wait, once the loop has delivered the
    // result.
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(sink.completions.at(0).error, 0u);

    socket_address remote{};
    io.call([&] {
        EXPECT_EQ(inner->GetRemoteAddress(&remote), S_OK);  // the wrapped socket is the one connected
        EXPECT_EQ(throttled->Close(), S_OK);
        EXPECT_LT(inner->GetRemoteAddress(&remote), 0);  // closing the throttled socket closed it
    });
}

}  // namespace
