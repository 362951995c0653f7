/*
 * Keeps the latest time-out per module name in a map under _lock, so a new report replaces the
 * earlier one.
 */
#include "host/services/module_control_imp.h"

#include "host/services/host_log.h"

std::optional<std::int32_t> host_module_control::timeout_of(const std::string& name) const {
    std::lock_guard guard(_lock);
    const auto found = _timeouts.find(name);
    if (found == _timeouts.end()) return std::nullopt;
    return found->second;
}

HRESULT host_module_control::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IModuleControl) {
        *out = static_cast<IModuleControl*>(this);
        // This reference belongs to the caller, who must Release it.
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT host_module_control::SetModuleTimeout(std::uint32_t name_length, const char* name, std::int32_t timeout) {
    if (name_length == 0 || name == nullptr) return E_INVALIDARG;
    // Copies exactly name_length bytes, so `name` needs no terminating zero.
    const std::string text(name, name_length);
    {
        // The inner scope frees _lock before logging, so lookups never wait for stderr.
        std::lock_guard guard(_lock);
        _timeouts[text] = timeout;
    }
    host_log::write("module control: " + text + " " + std::to_string(timeout));
    return S_OK;
}
