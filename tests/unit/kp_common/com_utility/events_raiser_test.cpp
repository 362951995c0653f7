#include "kp_common/com_utility/events_raiser.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

struct ITestEvents : IUnknown {
    virtual void on_event(int value) = 0;
};

// A sink that counts its references, records the events it gets and runs an
// optional action inside each event. It marks itself destroyed when its
// count reaches 0 (it is not deleted, so the test can look at it).
class test_sink : public ITestEvents {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        if (--refs == 0) destroyed = true;
        return refs;
    }
    void on_event(int value) override {
        EXPECT_FALSE(destroyed) << "event on a released sink";
        events.push_back(value);
        refs_seen.push_back(refs);
        if (action) action();
    }

    ULONG refs = 1;
    bool destroyed = false;
    std::vector<int> events;
    std::vector<ULONG> refs_seen;
    std::function<void()> action;
};

void fire(CEventsRaiser<ITestEvents>& raiser, int value) {
    raiser.fire([value](ITestEvents* sink) { sink->on_event(value); });
}

TEST(events_raiser, advise_twice_is_unexpected_and_keeps_one_entry) {
    test_sink sink;
    {
        CEventsRaiser<ITestEvents> raiser;
        EXPECT_EQ(raiser.advise(&sink), S_OK);
        EXPECT_EQ(raiser.advise(&sink), E_UNEXPECTED);
        EXPECT_EQ(raiser.sink_count(), 1u);
        EXPECT_EQ(sink.refs, 2u);
        EXPECT_EQ(raiser.advise(nullptr), E_POINTER);
        fire(raiser, 7);
        EXPECT_EQ(sink.events, std::vector<int>{7});
        EXPECT_EQ(sink.refs, 2u);  // the fire's reference is given back
    }
    EXPECT_EQ(sink.refs, 1u);  // the raiser releases what it holds
}

TEST(events_raiser, unadvise_releases_and_refuses_unknown_sinks) {
    test_sink listed;
    test_sink other;
    CEventsRaiser<ITestEvents> raiser;
    raiser.advise(&listed);
    EXPECT_EQ(raiser.unadvise(&other), E_UNEXPECTED);
    EXPECT_EQ(raiser.unadvise(nullptr), E_UNEXPECTED);
    EXPECT_EQ(raiser.unadvise(&listed), S_OK);
    EXPECT_EQ(listed.refs, 1u);
    EXPECT_EQ(raiser.unadvise(&listed), E_UNEXPECTED);
    fire(raiser, 1);
    EXPECT_TRUE(listed.events.empty());
}

TEST(events_raiser, a_sink_removed_during_a_fire_lives_until_the_fire_ends) {
    test_sink first;
    test_sink second;
    CEventsRaiser<ITestEvents> raiser;
    raiser.advise(&first);
    raiser.advise(&second);
    second.Release();  // only the raiser holds the second sink now
    ASSERT_EQ(second.refs, 1u);

    // The first sink's event removes the second, which the fire still
    // reaches, alive, holding the fire's reference alone.
    first.action = [&] { EXPECT_EQ(raiser.unadvise(&second), S_OK); };
    fire(raiser, 5);
    EXPECT_EQ(second.events, std::vector<int>{5});
    EXPECT_EQ(second.refs_seen, std::vector<ULONG>{1});
    EXPECT_TRUE(second.destroyed);  // released when the fire ended

    first.action = nullptr;
    fire(raiser, 6);
    EXPECT_EQ(first.events, (std::vector<int>{5, 6}));
    EXPECT_EQ(second.events, std::vector<int>{5});
}

TEST(events_raiser, a_sink_advised_during_a_fire_gets_the_next_one) {
    test_sink first;
    test_sink late;
    CEventsRaiser<ITestEvents> raiser;
    raiser.advise(&first);
    first.action = [&] {
        raiser.advise(&late);
        first.action = nullptr;
    };
    fire(raiser, 1);
    EXPECT_TRUE(late.events.empty());
    fire(raiser, 2);
    EXPECT_EQ(late.events, std::vector<int>{2});
    EXPECT_EQ(first.events, (std::vector<int>{1, 2}));
}

}  // namespace
