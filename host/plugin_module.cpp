/*
 * Loads the kernel module as a shared library and makes its plug-in object through COM-style entry
 * points. load() finds the two exported functions, create_plugin() uses one to get a class
 * factory, and unload() asks the other whether the module may be closed. The plug-in and every
 * other object of the module must be released before unload() can succeed.
 */
#include "host/plugin_module.h"

#include <dlfcn.h>
#include <cstdio>

std::string hresult_text(HRESULT hr) {
    struct named {
        HRESULT code;
        const char* name;
    };
    static constexpr named names[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    };
    for (const named& entry : names)
        if (entry.code == hr) return entry.name;
    char text[16];
    // HRESULT codes for failures are negative as signed numbers, hence the cast for %X. "0x" and
    // eight digits with the NUL take 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

plugin_module::~plugin_module() { unload(); }

// RTLD_NOW makes a missing symbol fail here, with a reason, and not at some later call. RTLD_LOCAL
// keeps the module's symbols from resolving references in libraries loaded afterwards.
bool plugin_module::load(const std::string& path, std::string& error) {
    _path = path;
    // The module stays mapped after it is closed: Crypto++'s templates,
    // instantiated inside it, keep process-lifetime singletons whose only
    // pointers live in the module's own statics.
    _handle_ptr = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (_handle_ptr == nullptr) {
        // Read at once and only once: dlerror() clears the message it returns, and a later dl call
        // could replace it.
        const char* reason = ::dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    _get_class_object = reinterpret_cast<get_class_object_fn>(::dlsym(_handle_ptr, "DllGetClassObject"));
    _can_unload_now = reinterpret_cast<can_unload_now_fn>(::dlsym(_handle_ptr, "DllCanUnloadNow"));
    if (_get_class_object == nullptr || _can_unload_now == nullptr) {
        error = path + " is not a kernel module: it exports no DllGetClassObject or DllCanUnloadNow";
        ::dlclose(_handle_ptr);
        _handle_ptr = nullptr;
        return false;
    }
    return true;
}

IPelmoraPlugin* plugin_module::create_plugin(std::string& error) {
    if (_get_class_object == nullptr) {
        error = "no module loaded";
        return nullptr;
    }
    void* factory_face = nullptr;
    HRESULT hr = _get_class_object(CLSID_PelmoraPlugin, IID_IClassFactory, &factory_face);
    // A success code with a null pointer is treated as a failure too, here and for the plug-in
    // below.
    if (FAILED(hr) || factory_face == nullptr) {
        error = hr == CLASS_E_CLASSNOTAVAILABLE
                    ? _path + " has no plug-in class " + guid_to_string(CLSID_PelmoraPlugin) +
                          " (DllGetClassObject answered CLASS_E_CLASSNOTAVAILABLE)"
                    : "DllGetClassObject of " + _path + " failed: " + hresult_text(hr);
        return nullptr;
    }
    auto* factory = static_cast<IClassFactory*>(factory_face);
    void* plugin_face = nullptr;
    // The null first argument means that no outer object aggregates the plug-in.
    hr = factory->CreateInstance(nullptr, IID_IPelmoraPlugin, &plugin_face);
    // Released before the result is checked, so that both ways out drop the factory.
    factory->Release();
    if (FAILED(hr) || plugin_face == nullptr) {
        error = "the module's class factory made no plug-in: " + hresult_text(hr);
        return nullptr;
    }
    // The void pointer must be cast to exactly the interface that was asked for by its IID, as no
    // conversion takes place.
    return static_cast<IPelmoraPlugin*>(plugin_face);
}

// With no entry point there is no module to ask, which counts as free to unload.
bool plugin_module::can_unload() const { return _can_unload_now == nullptr || _can_unload_now() == S_OK; }

bool plugin_module::unload() {
    if (_handle_ptr == nullptr) return true;
    if (!can_unload()) return false;
    ::dlclose(_handle_ptr);
    _handle_ptr = nullptr;
    // Cleared with the handle, so that create_plugin() then answers "no module loaded" and does
    // not call into a closed module.
    _get_class_object = nullptr;
    _can_unload_now = nullptr;
    return true;
}
