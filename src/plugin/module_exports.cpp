// The module's exported entry points: the in-process COM server frame with its
// one class, and the block-size query of the memory functions.
#include <cstddef>

#include "platform/com/com.h"
#include "platform/com/module_lock.h"
#include "platform/memory/hv.h"
#include "plugin/pelmora_plugin_factory.h"

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
    return get_plugin_class_object(clsid, iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return module_lock::count() == 0 ? S_OK : S_FALSE; }

// Registration is the host's business on this platform: the host finds the
// module by its path, so there is nothing to write.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return S_OK; }
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return S_OK; }

__attribute__((visibility("default"))) std::size_t _msize(void* block) { return hv_ms(block); }

}  // extern "C"
