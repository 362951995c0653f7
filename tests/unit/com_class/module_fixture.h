// module_fixture: the base of the tests that drive the built module as a
// host does. It loads the module from a folder (where the module keeps its
// files), gives it the host's real asynchronous I/O service, host object and
// in-memory setting and statistics stores, with no network part enabled,
// and runs Init and Uninit on the loop thread. The module is never unloaded:
// it stays mapped until the process ends.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/services/asyn_io_service.h"
#include "host/services/plugin_host_imp.h"
#include "host/services/setting_store_imp.h"
#include "host/services/value_store.h"
#include "platform/com/com.h"
#include "platform/host_api/plugin_host.h"
#include "platform/host_api/setting_store.h"
#include "platform/host_api/travik.h"

class module_fixture : public ::testing::Test {
protected:
    // Loads `folder`/libkp_plugin.so and initialises it; `preset` adds its
    // own settings before the module reads them.
    void load_module(const std::filesystem::path& folder, const std::function<void(value_store&)>& preset = {}) {
        _module = dlopen((folder / "libkp_plugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(_module, nullptr) << dlerror();
        auto get_class_object =
            reinterpret_cast<HRESULT (*)(const CLSID&, const IID&, void**)>(dlsym(_module, "DllGetClassObject"));
        can_unload_now = reinterpret_cast<HRESULT (*)()>(dlsym(_module, "DllCanUnloadNow"));
        ASSERT_NE(get_class_object, nullptr);
        ASSERT_NE(can_unload_now, nullptr);

        std::string error;
        auto database = store_database::open("", error);
        ASSERT_NE(database, nullptr) << error;
        std::shared_ptr<value_store> settings = value_store::open(database, "settings", error);
        std::shared_ptr<value_store> stats = value_store::open(database, "stat_data", error);
        ASSERT_TRUE(settings && stats) << error;
        // No network part starts.
        for (const char* key : {"ed2k_enable", "kad_enable", "nat_traverse"}) settings->set_bool("emule", key, 0);
        if (preset) preset(*settings);
        ISettingStore* setting_face = nullptr;
        IStatDataStore* stat_face = nullptr;
        ASSERT_EQ(create_setting_store(settings, &setting_face), S_OK);
        ASSERT_EQ(create_stat_data_store(stats, &stat_face), S_OK);
        host = CPelmoraPluginHost::create();
        host->offer_service(IID_ISettingStore, setting_face);
        host->offer_service(IID_IStatDataStore, stat_face);
        host->offer_service(IID_IAsynIoService, io.service());
        setting_face->Release();
        stat_face->Release();

        void* out = nullptr;
        ASSERT_EQ(get_class_object(CLSID_PelmoraPlugin, IID_IClassFactory, &out), S_OK);
        auto* factory = static_cast<IClassFactory*>(out);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPelmoraPlugin, &out), S_OK);
        factory->Release();
        plugin = static_cast<IPelmoraPlugin*>(out);

        loop = std::thread([this] { io.run(); });
        io.call([this] { plugin->Init(host); });
    }

    // The face `iid` of the object the module registered with the host;
    // the caller releases it.
    void query_registered(const IID& iid, void** out) {
        IUnknown* registered = nullptr;
        ASSERT_EQ(host->registered_interface(IID_ITravik, &registered), S_OK);
        ASSERT_EQ(registered->QueryInterface(iid, out), S_OK);
        registered->Release();
    }

    // Uninitialises the module (unless a test did), stops the loop and
    // clears the host.
    void unload_module() {
        if (plugin != nullptr) {
            io.call([this] { plugin->Uninit(); });
            plugin->Release();
        }
        io.stop();
        if (loop.joinable()) loop.join();
        if (host != nullptr) {
            host->clear();
            host->Release();
        }
    }

    host_io_service io;
    std::thread loop;
    CPelmoraPluginHost* host = nullptr;
    IPelmoraPlugin* plugin = nullptr;
    HRESULT (*can_unload_now)() = nullptr;

private:
    void* _module = nullptr;
};
