// The kernel module as kp_host loads it: dlopen of libkp_plugin.so, its
// in-process server entry points, and the one plug-in object made through
// its class factory.
#pragma once

#include <string>

#include "platform/host_api/plugin_host.h"

class plugin_module {
public:
    plugin_module() = default;
    // Unloads the module when it is still loaded (see unload()).
    ~plugin_module();
    plugin_module(const plugin_module&) = delete;
    plugin_module& operator=(const plugin_module&) = delete;

    // Loads the module at `path` and finds its entry points. False with a
    // one-line reason in `error`.
    bool load(const std::string& path, std::string& error);

    // Asks the module's class object for CLSID_PelmoraPlugin and makes the
    // plug-in (IPelmoraPlugin, one reference, the caller's). Null with a
    // one-line reason in `error`; a module without the class says so.
    IPelmoraPlugin* create_plugin(std::string& error);

    // DllCanUnloadNow: true when the module holds no live object.
    bool can_unload() const;

    // Closes the module when it can unload; true when it was closed (or was
    // never loaded). A module that still holds objects stays loaded: its
    // code may still run.
    bool unload();

    const std::string& path() const { return _path; }

private:
    using get_class_object_fn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
    using can_unload_now_fn = HRESULT (*)();

    std::string _path;
    void* _handle_ptr = nullptr;
    get_class_object_fn _get_class_object = nullptr;
    can_unload_now_fn _can_unload_now = nullptr;
};

// "CLASS_E_CLASSNOTAVAILABLE", "E_NOINTERFACE", ... or the hex form of `hr`.
std::string hresult_text(HRESULT hr);
