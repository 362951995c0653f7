/*
 * Checks the binary interface of the resolver and its result object: one interface id as text, and
 * slot numbers that start after IUnknown's three.
 */
#include "platform/host_api/asyn_dns.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/host_api/vtable_slot.h"

namespace {

TEST(asyn_dns, resolver_and_result_slots) {
    EXPECT_EQ(guid_to_string(IID_IAsynDnsResult), "{24CEF41C-4C1B-499B-B3A4-85119CB98B3A}");
    EXPECT_EQ(vtable_slot(&IAsynDnsResolver::Resolve), 3u);
    EXPECT_EQ(vtable_slot(&IAsynDnsResult::GetHostName), 3u);
    EXPECT_EQ(vtable_slot(&IAsynDnsResult::GetAddressInfo), 4u);
    EXPECT_EQ(vtable_slot(&IAsynDnsResult::GetAddress), 5u);
}

}  // namespace
