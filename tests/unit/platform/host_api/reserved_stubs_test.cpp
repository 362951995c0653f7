#include "platform/host_api/reserved_stubs.h"

#include <gtest/gtest.h>

#include "platform/host_api/speed_limiter.h"

namespace {

// Serves only IUnknown and JoinGroup; the stub base answers slots 3 to 7.
class join_only final : public ISpeedLimiter_reserved_stubs {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT JoinGroup(IUnknown*) override { return S_FALSE; }
};

static_assert(sizeof(ISpeedLimiter_reserved_stubs) == sizeof(ISpeedLimiter), "no state, one vtable pointer");

// Calls through the interface reach the stubs at their own slots and the
// implementation's slot after them.
TEST(reserved_stubs, answer_e_notimpl_at_the_reserved_slots_only) {
    join_only object;
    ISpeedLimiter* limiter = &object;
    EXPECT_EQ(limiter->reserved_3(), E_NOTIMPL);
    EXPECT_EQ(limiter->reserved_4(), E_NOTIMPL);
    EXPECT_EQ(limiter->reserved_5(), E_NOTIMPL);
    EXPECT_EQ(limiter->reserved_6(), E_NOTIMPL);
    EXPECT_EQ(limiter->reserved_7(), E_NOTIMPL);
    EXPECT_EQ(limiter->JoinGroup(nullptr), S_FALSE);
    EXPECT_EQ(static_cast<void*>(limiter), static_cast<void*>(&object));
}

}  // namespace
