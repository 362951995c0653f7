/*
 * Checks the resolver an I/O service hands out, using names it can answer or refuse without a
 * query. Each parameterised case expects Resolve to accept the name, the operation's sink to hear
 * nothing until poll() runs, and then one completion with the expected error; on success the
 * operation's result object leads to the host name and address. The second test covers requests
 * refused by their return value and an operation closed before its answer is delivered.
 */
#include "host/services/dns_resolver_imp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "io_test_support.h"

namespace {

using io_test::held;
using io_test::operation_sink;

struct name_case {
    const char* name;
    network_policy policy;
    std::uint32_t error;
    const char* address;  // the one address expected, when error is 0
};

class DnsResolver : public ::testing::TestWithParam<name_case> {};

// Every answer here is decided without a DNS query: loopback names and
// addresses, and refusals of outside ones.
TEST_P(DnsResolver, AnswersOnALaterTurnWithinThePolicy) {
    const name_case& c = GetParam();
    operation_sink sink;
    host_io_service io(c.policy);
    held<IAsynDnsResolver> resolver;
    held<IAsynIoOperation> op;
    ASSERT_EQ(io.service()->CreateResolver(resolver.out()), S_OK);
    io_test::make_operation(io.service(), &sink, 0, op);
    const std::string name = c.name;
    ASSERT_EQ(
        sink.start([&] { return resolver->Resolve(op.get(), static_cast<std::uint32_t>(name.size()), name.data()); }),
        S_OK);
    // Resolve has already returned S_OK, so a completion recorded by now would mean the sink was
    // called from inside Resolve.
    EXPECT_TRUE(sink.completions.empty());
    io.poll();
    ASSERT_EQ(sink.completions.size(), 1u);
    EXPECT_EQ(sink.completions[0].error, c.error);

    IUnknown* object = nullptr;
    if (c.error != 0) {
        EXPECT_EQ(op->GetResultObject(&object), S_FALSE);
        EXPECT_EQ(object, nullptr);
        return;
    }
    ASSERT_EQ(op->GetResultObject(&object), S_OK);
    held<IAsynDnsResult> result;
    ASSERT_EQ(object->QueryInterface(IID_IAsynDnsResult, reinterpret_cast<void**>(result.out())), S_OK);
    // QueryInterface took its own reference for result, so the one from GetResultObject is given
    // back here.
    object->Release();
    io_test::string_target host;
    EXPECT_EQ(result->GetHostName(&host), S_OK);
    // The name comes back as it was asked: LOCALHOST keeps its capitals.
    EXPECT_EQ(host.text, name);
    std::int32_t family = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(result->GetAddressInfo(&family, &count), S_OK);
    EXPECT_EQ(family, 2);
    ASSERT_EQ(count, 1u);
    std::uint32_t address = 0;
    EXPECT_EQ(result->GetAddress(0, &address), S_OK);
    EXPECT_EQ(address, io_test::ipv4(c.address));
    EXPECT_EQ(result->GetAddress(1, &address), E_INVALIDARG);
}

INSTANTIATE_TEST_SUITE_P(Names, DnsResolver,
                         ::testing::Values(name_case{"localhost", network_policy::loopback_only, 0, "127.0.0.1"},
                                           name_case{"LOCALHOST", network_policy::loopback_only, 0, "127.0.0.1"},
                                           name_case{"127.0.0.9", network_policy::loopback_only, 0, "127.0.0.9"},
                                           name_case{"8.8.8.8", network_policy::loopback_only, 11001, nullptr},
                                           name_case{"server.example.com", network_policy::loopback_only, 11001,
                                                     nullptr},
                                           name_case{"1.2.3", network_policy::loopback_only, 11001, nullptr},
                                           // With the network allowed a dotted address is still not looked up.
                                           name_case{"8.8.8.8", network_policy::allow_network, 0, "8.8.8.8"},
                                           name_case{"localhost", network_policy::allow_network, 0, "127.0.0.1"}));

TEST(DnsResolverArguments, BadNamesAreRefusedAtOnceAndAClosedOperationHearsNothing) {
    operation_sink sink;
    host_io_service io;
    held<IAsynDnsResolver> resolver;
    held<IAsynIoOperation> op;
    ASSERT_EQ(io.service()->CreateResolver(resolver.out()), S_OK);
    io_test::make_operation(io.service(), &sink, 0, op);
    const std::string long_name(256, 'a');
    EXPECT_EQ(resolver->Resolve(op.get(), 0, ""), E_INVALIDARG);
    EXPECT_EQ(resolver->Resolve(op.get(), 4, nullptr), E_INVALIDARG);
    EXPECT_EQ(resolver->Resolve(op.get(), 256, long_name.data()), E_INVALIDARG);
    // Length 10 takes in the NUL after the nine letters; with length 9 the same text is accepted
    // below.
    EXPECT_EQ(resolver->Resolve(op.get(), 10, "localhost\0"), E_INVALIDARG);
    EXPECT_EQ(resolver->Resolve(nullptr, 9, "localhost"), E_INVALIDARG);

    // The refusals above must leave the operation free, or this first valid request would fail
    // like the next one.
    EXPECT_EQ(resolver->Resolve(op.get(), 9, "localhost"), S_OK);
    EXPECT_EQ(resolver->Resolve(op.get(), 9, "localhost"), E_UNEXPECTED);  // one at a time per operation
    // Closed while the accepted request is still undelivered, so the poll() that follows must drop
    // its answer.
    op->Close();
    io.poll();
    EXPECT_TRUE(sink.completions.empty());
}

}  // namespace
