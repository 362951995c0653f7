// The host's module control (IModuleControl): it keeps the last time-out
// the kernel reported for each module name ("travik.dll" with 2000 while
// the kernel shares files, -1 when it shares none) and logs each report
// with kp_host -v ("module control: travik.dll 2000"). Any thread may call
// it; the kernel calls it on the kernel thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/services/host_com_object.h"
#include "platform/host_api/module_control.h"

class host_module_control final : public host_com_object<IModuleControl_reserved_stubs> {
public:
    // A new module control with one reference (the caller's).
    static host_module_control* create() { return new host_module_control(); }

    // The last time-out reported for `name`; none before the first report.
    std::optional<std::int32_t> timeout_of(const std::string& name) const;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    // S_OK; E_INVALIDARG for a name of length 0 or a null name.
    HRESULT SetModuleTimeout(std::uint32_t name_length, const char* name, std::int32_t timeout) override;

private:
    host_module_control() = default;

    mutable std::mutex _lock;
    std::map<std::string, std::int32_t> _timeouts;
};
