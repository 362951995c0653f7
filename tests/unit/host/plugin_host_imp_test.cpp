#include "host/services/plugin_host_imp.h"

#include <atomic>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "host/services/module_control_imp.h"
#include "host/services/speed_limiter_imp.h"
#include "platform/host_api/module_control.h"
#include "platform/host_api/setting_store.h"
#include "platform/host_api/speed_limiter.h"
#include "platform/host_api/travik.h"

namespace {

// An object that answers IUnknown and `iid`, and counts its references; the
// test owns it.
template <typename Interface>
class counted : public Interface {
public:
    explicit counted(const IID& iid) : _iid(iid) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == _iid) {
            // A successful query hands out a reference, so the caller owes a Release for it.
            AddRef();
            *out = static_cast<Interface*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++_refs; }
    // Nothing is deleted at zero, which lets instances live on the stack. An extra Release at zero
    // would wrap the unsigned count to a huge value.
    ULONG Release() override { return --_refs; }
    ULONG refs() const { return _refs.load(); }

private:
    IID _iid;
    // Starts at 1 for the test's own reference, so 2 means that one other holder exists.
    std::atomic<ULONG> _refs{1};
};

struct plain_object : counted<IUnknown> {
    using counted::counted;
};

class event_sink final : public counted<IPelmoraEvents> {
public:
    event_sink() : counted(IID_IPelmoraEvents) {}
    HRESULT reserved_3() override { return S_OK; }
    HRESULT OnEvent(const GUID* event_id, IUnknown* argument) override {
        events.push_back(*event_id);
        // Kept as a bare pointer without AddRef, good only for comparing addresses.
        arguments.push_back(argument);
        // Runs after the event is recorded, so the event that triggers it is counted too. It lets
        // a test call back into the host in the middle of a delivery.
        if (reaction) reaction();
        return S_OK;
    }
    HRESULT reserved_5() override { return S_OK; }
    HRESULT reserved_6() override { return S_OK; }
    std::vector<GUID> events;
    std::vector<IUnknown*> arguments;
    std::function<void()> reaction;
};

// Also serves below as an event id and as the id of a group that was not offered.
constexpr IID IID_test_service = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"_guid;
constexpr CLSID CLSID_test_class = "{11111111-2222-3333-4444-555555555555}"_guid;

class plugin_host_imp_test : public ::testing::Test {
protected:
    void SetUp() override { host = CPelmoraPluginHost::create(); }
    // Runs after the test body's locals are destroyed, so a stack object the host still held here
    // would be a dangling pointer.
    void TearDown() override { host->Release(); }
    CPelmoraPluginHost* host = nullptr;
};

TEST_F(plugin_host_imp_test, hands_out_what_it_offers_and_refuses_the_rest) {
    plain_object service(IID_test_service);
    host->offer_service(IID_test_service, &service);
    EXPECT_EQ(service.refs(), 2u);

    void* out = nullptr;
    EXPECT_EQ(host->GetService(IID_test_service, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&service));
    // One reference each for the test, the host and the pointer just handed out.
    EXPECT_EQ(service.refs(), 3u);
    static_cast<IUnknown*>(out)->Release();

    // Not offered: a negative result and a null out pointer.
    out = &service;
    EXPECT_LT(host->GetService(IID_ISettingStore, &out), 0);
    EXPECT_EQ(out, nullptr);
    // Set to non-null first, so the null check proves that the host wrote the pointer. The id is
    // the one GetService just answered: offering a service does not make it reachable through
    // GetObject.
    out = &service;
    EXPECT_LT(host->GetObject(IID_test_service, &out), 0);
    EXPECT_EQ(out, nullptr);
    out = &service;
    EXPECT_EQ(host->CreateInstance(CLSID_test_class, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);

    host->clear();
    EXPECT_EQ(service.refs(), 1u);
}

TEST_F(plugin_host_imp_test, registered_interfaces_are_kept_replaced_and_withdrawn) {
    plain_object first(IID_ITravik);
    plain_object second(IID_ITravik);
    EXPECT_EQ(host->RegisterInterface(IID_ITravik, &first), S_OK);
    EXPECT_EQ(first.refs(), 2u);
    EXPECT_EQ(host->RegisterInterface(IID_ITravik, &second), S_OK);
    EXPECT_EQ(first.refs(), 1u);  // the earlier one is released
    EXPECT_EQ(second.refs(), 2u);
    // An ASSERT, because the next line indexes the first element and must not run on an empty
    // list.
    ASSERT_EQ(host->registered_ids().size(), 1u);
    EXPECT_EQ(host->registered_ids()[0], IID_ITravik);

    // Another component reaches it through GetObject.
    void* out = nullptr;
    EXPECT_EQ(host->GetObject(IID_ITravik, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&second));
    static_cast<IUnknown*>(out)->Release();

    EXPECT_EQ(host->UnregisterInterface(IID_ITravik), S_OK);
    EXPECT_EQ(second.refs(), 1u);
    // S_FALSE is still a success code, so withdrawing twice does not count as a failure under
    // SUCCEEDED.
    EXPECT_EQ(host->UnregisterInterface(IID_ITravik), S_FALSE);
    EXPECT_TRUE(host->registered_ids().empty());
}

TEST_F(plugin_host_imp_test, events_reach_advised_sinks_only) {
    event_sink a, b;
    EXPECT_EQ(host->Advise(&a), S_OK);
    EXPECT_EQ(host->Advise(&a), E_UNEXPECTED);
    EXPECT_EQ(host->Advise(&b), S_OK);
    // The refused second Advise took no reference: one for the test and one for the host.
    EXPECT_EQ(a.refs(), 2u);

    plain_object argument(IID_IUnknown);
    host->raise_event(IID_test_service, &argument);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0], IID_test_service);
    EXPECT_EQ(a.arguments[0], &argument);
    EXPECT_EQ(b.events.size(), 1u);

    // A sink un-advised during a delivery gets nothing more, not even the
    // rest of that delivery.
    a.reaction = [&] { host->Unadvise(&b); };
    // Relies on sinks being served in the order they were advised: a goes first and removes b
    // before its turn, so b stays at one event. In the opposite order b would end with two.
    host->raise_event(IID_test_service, nullptr);
    EXPECT_EQ(a.events.size(), 2u);
    EXPECT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.refs(), 1u);
    EXPECT_EQ(host->Unadvise(&b), E_UNEXPECTED);

    EXPECT_EQ(host->Unadvise(&a), S_OK);
    host->raise_event(IID_test_service, nullptr);
    EXPECT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.refs(), 1u);
}

TEST_F(plugin_host_imp_test, the_second_face_makes_objects_and_hands_out_the_default_group) {
    void* face = nullptr;
    ASSERT_EQ(host->QueryInterface(IID_IPelmoraPluginHost2, &face), S_OK);
    auto* host2 = static_cast<IPelmoraPluginHost2*>(face);
    // Refused because no module control has been offered to this host; the last test shows the
    // other case.
    EXPECT_EQ(host->QueryInterface(IID_IModuleControl, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);

    plain_object made(IID_test_service);
    // The host stores a callable, not the object, and the callable refers to a local, so it must
    // not be invoked once this test has ended. Its result reaches the caller unchanged, which is
    // where E_NOINTERFACE comes from below.
    host->offer_class(CLSID_test_class, [&](const IID& iid, void** out) { return made.QueryInterface(iid, out); });
    void* out = nullptr;
    EXPECT_EQ(host2->CreateObject(CLSID_test_class, IID_test_service, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&made));
    static_cast<IUnknown*>(out)->Release();
    // The class makes only what it answers.
    EXPECT_EQ(host->CreateInstance(CLSID_test_class, IID_ISettingStore, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    ISpeedLimiterGroup* group = nullptr;
    ASSERT_EQ(kp_host_io::create_speed_limiter_group(&group), S_OK);
    host->offer_speed_limiter_group(ID_DefaultSpeedLimiterGroup, group);
    ISpeedLimiterGroup* handed = nullptr;
    EXPECT_EQ(host2->GetSpeedLimiterGroup(ID_DefaultSpeedLimiterGroup, &handed), S_OK);
    EXPECT_EQ(handed, group);
    handed->Release();
    handed = group;
    EXPECT_LT(host2->GetSpeedLimiterGroup(IID_test_service, &handed), 0);
    EXPECT_EQ(handed, nullptr);
    group->Release();
    // Gives back the reference from QueryInterface; the one from create() is left to TearDown.
    host2->Release();
}

}  // namespace

// Can use the fixture from outside the unnamed namespace because its names stay visible throughout
// the file.
TEST_F(plugin_host_imp_test, an_offered_module_control_answers_on_both_faces_and_keeps_the_last_time_out) {
    host_module_control* control = host_module_control::create();
    host->offer_module_control(control);
    void* face = nullptr;
    ASSERT_EQ(host->QueryInterface(IID_IPelmoraPluginHost2, &face), S_OK);
    auto* host2 = static_cast<IPelmoraPluginHost2*>(face);
    void* out = nullptr;
    ASSERT_EQ(host2->QueryInterface(IID_IModuleControl, &out), S_OK);
    auto* face_control = static_cast<IModuleControl*>(out);
    // The very object that was offered comes back, not a wrapper around it.
    EXPECT_EQ(face_control, static_cast<IModuleControl*>(control));
    EXPECT_FALSE(control->timeout_of(module_control_module_name).has_value());
    EXPECT_EQ(face_control->SetModuleTimeout(10, "travik.dll", module_control_busy_timeout), S_OK);
    EXPECT_EQ(control->timeout_of("travik.dll").value_or(0), module_control_busy_timeout);
    EXPECT_EQ(face_control->SetModuleTimeout(10, "travik.dll", module_control_idle), S_OK);
    EXPECT_EQ(control->timeout_of("travik.dll").value_or(0), module_control_idle);
    // A first argument of 0 is refused and must leave the stored value alone: the next check still
    // finds the idle value, not 5.
    EXPECT_EQ(face_control->SetModuleTimeout(0, "travik.dll", 5), E_INVALIDARG);
    EXPECT_EQ(control->timeout_of("travik.dll").value_or(0), module_control_idle);
    face_control->Release();
    host2->Release();
    // The host lets go of it with everything else.
    host->clear();
    EXPECT_EQ(host->QueryInterface(IID_IModuleControl, &out), E_NOINTERFACE);
    // The reference from create() kept the control alive past clear(); this gives it back.
    control->Release();
}
