#include "plugin/pelmora_plugin_factory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host_api/plugin_host.h"
#include "platform/host_api/travik.h"
#include "unit/plugin/fake_host.h"
#include "unit/runtime/temp_folder.h"

namespace {

// A copy of the built module in a temporary folder, made once: the kernel
// keeps its files (credits.met, cryptkey.dat) beside the loaded module, so
// they go there and not into the build tree. The folder goes at exit.
const std::string& module_copy() {
    static temp_folder folder;
    static const std::string path = [] {
        const std::string copy = folder / "libkp_plugin.so";
        std::filesystem::copy_file(KP_PLUGIN_PATH, copy);
        return copy;
    }();
    return path;
}

// The built module (its copy), loaded and driven as the host does. It stays loaded
// until the process ends, as in a host that unloads its modules at exit.
class loaded_module : public ::testing::Test {
protected:
    void SetUp() override {
        _module = dlopen(module_copy().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(_module, nullptr) << dlerror();
        get_class_object = reinterpret_cast<get_class_object_function>(dlsym(_module, "DllGetClassObject"));
        can_unload_now = reinterpret_cast<can_unload_function>(dlsym(_module, "DllCanUnloadNow"));
        ASSERT_NE(get_class_object, nullptr);
        ASSERT_NE(can_unload_now, nullptr);
    }

    using get_class_object_function = HRESULT (*)(const CLSID&, const IID&, void**);
    using can_unload_function = HRESULT (*)();
    get_class_object_function get_class_object = nullptr;
    can_unload_function can_unload_now = nullptr;

private:
    void* _module = nullptr;
};

// Calls slot `slot` of an interface pointer through its vtable, as the
// other side of the boundary does (operations without arguments).
HRESULT call_slot(void* face, std::size_t slot) {
    using function = HRESULT (*)(void*);
    // An interface pointer points at an object whose first word is the address of its function
    // table. Slots count from zero, with IUnknown's three operations first, and the object itself
    // is passed as the first argument.
    void** vtable = *static_cast<void***>(face);
    return reinterpret_cast<function>(vtable[slot])(face);
}

TEST_F(loaded_module, serves_exactly_the_plugin_class) {
    const CLSID other = "{34B2E147-6B19-47BA-99C8-0755C2AFD067}"_guid;
    // A non-null start value, so that null afterwards proves the failed call cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(get_class_object(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    // The class object is the factory, not the plug-in, so asking it for the plug-in's interface
    // is refused.
    EXPECT_EQ(get_class_object(CLSID_PelmoraPlugin, IID_IPelmoraPlugin, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(get_class_object(CLSID_PelmoraPlugin, IID_IClassFactory, &out), S_OK);
    auto* factory = static_cast<IClassFactory*>(out);
    // The factory alone is enough to keep the module from being unloaded.
    EXPECT_EQ(can_unload_now(), S_FALSE);

    fake_host::debug_console outer;
    void* plugin_out = reinterpret_cast<void*>(1);
    // A non-null outer object asks for aggregation, which the factory refuses while clearing the
    // output.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IPelmoraPlugin, &plugin_out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(plugin_out, nullptr);

    // LockServer keeps the module loaded without any object.
    EXPECT_EQ(factory->LockServer(1), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload_now(), S_FALSE);
    ASSERT_EQ(get_class_object(CLSID_PelmoraPlugin, IID_IClassFactory, &out), S_OK);
    factory = static_cast<IClassFactory*>(out);
    // This is a newly fetched factory, and its unlock still undoes the lock set through the first
    // one: the count belongs to the module.
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload_now(), S_OK);
}

TEST_F(loaded_module, the_plugin_initialises_and_uninitialises_over_a_bare_host) {
    void* out = nullptr;
    ASSERT_EQ(get_class_object(CLSID_PelmoraPlugin, IID_IClassFactory, &out), S_OK);
    auto* factory = static_cast<IClassFactory*>(out);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPelmoraPlugin, &out), S_OK);
    // The plug-in has to live on without the factory that made it.
    factory->Release();
    auto* plugin = static_cast<IPelmoraPlugin*>(out);

    // Starts at 9 so that the 0 below shows the call wrote it.
    std::uint32_t flags = 9;
    EXPECT_EQ(plugin->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(call_slot(plugin, 6), 1);
    void* events = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IPelmoraEvents, &events), S_OK);
    // This pointer leads to its own function table, so slot numbers here are those of
    // IPelmoraEvents.
    EXPECT_EQ(call_slot(events, 3), 0);
    EXPECT_EQ(call_slot(events, 5), 0);
    EXPECT_EQ(call_slot(events, 6), 0);
    static_cast<IPelmoraEvents*>(events)->Release();

    fake_host::plugin_host host;
    EXPECT_EQ(plugin->Init(&host), 0);
    EXPECT_EQ(host.advised.size(), 1u);
    EXPECT_EQ(host.registered.count(guid_to_string(IID_ITravik)), 1u);
    EXPECT_EQ(plugin->Uninit(), 0);
    EXPECT_TRUE(host.registered.empty());
    EXPECT_TRUE(host.advised.empty());
    // Uninit takes back the registrations, but the plug-in object is still alive and holds the
    // module until the Release below.
    EXPECT_EQ(can_unload_now(), S_FALSE);
    plugin->Release();
    EXPECT_EQ(host.references(), 0u);
    EXPECT_EQ(can_unload_now(), S_OK);
}

}  // namespace
