/*
 * Resolves names on a real event loop and waits for the answers on the test's own thread.
 * `resolve` creates a `resolving` object on the loop; its completion copies the outcome into a
 * promise, and the object is then destroyed on the loop as well.
 */
#include "runtime/asyn_dns.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "runtime/asyn_io_handler.h"
#include "unit/runtime/real_loop.h"

namespace {

struct answer {
    std::uint32_t error = 0;
    bool has_result = false;
    asyn_dns_result result;
};

// Resolves one name.
class resolving : public asyn_io_handler {
public:
    resolving(const std::string& name, std::promise<answer>& done) : _done(done) {
        asyn_io_operation* operation = create_operation(0);
        // A lookup that could not start brings no completion, so the promise is filled here or the
        // waiting thread would get no answer.
        if (!_dns.resolve(operation, name)) _done.set_value(answer{~0u, false, {}});
    }
    void on_complete(asyn_io_operation* operation) override {
        answer got;
        std::uint32_t bytes = 0;
        operation->get_result(bytes, got.error);
        got.has_result = asyn_dns::get_result(operation, got.result);
        // Error and result are copied out first, because the operation must not be used after its
        // release.
        release_operation(operation);
        _done.set_value(got);
    }

private:
    asyn_dns _dns;
    // Held by reference, so the promise has to outlive this object; `resolve` destroys the query
    // before its promise goes out of scope.
    std::promise<answer>& _done;
};

answer resolve(real_loop& loop, const std::string& name) {
    std::promise<answer> done;
    auto future = done.get_future();
    std::unique_ptr<resolving> query;
    loop.on_loop([&] { query = std::make_unique<resolving>(name, done); });
    EXPECT_TRUE(ready(future));
    answer got = future.get();
    loop.on_loop([&] { query.reset(); });
    return got;
}

TEST(asyn_dns, localhost_and_loopback_addresses_resolve) {
    real_loop loop;
    const answer localhost = resolve(loop, "localhost");
    EXPECT_EQ(localhost.error, 0u);
    ASSERT_TRUE(localhost.has_result);
    EXPECT_EQ(localhost.result.host_name, "localhost");
    EXPECT_EQ(localhost.result.value, 2);
    ASSERT_FALSE(localhost.result.addresses.empty());
    EXPECT_EQ(localhost.result.addresses.front(), "127.0.0.1");

    const answer dotted = resolve(loop, "127.0.0.7");
    ASSERT_TRUE(dotted.has_result);
    EXPECT_EQ(dotted.result.addresses, std::vector<std::string>{"127.0.0.7"});
}

TEST(asyn_dns, an_outside_name_is_refused_without_a_result) {
    real_loop loop;
    const answer outside = resolve(loop, "ed2k.example.com");
    EXPECT_EQ(outside.error, 11001u);
    EXPECT_FALSE(outside.has_result);
    EXPECT_EQ(outside.result.value, -1);
    EXPECT_TRUE(outside.result.addresses.empty());
}

}  // namespace
