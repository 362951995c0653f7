// A timer sink for the host's own services: each expiry of one of its timers
// calls a function on the loop thread. The function usually holds a weak
// reference to its service, so a timer that outlives the service does
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_io_service.h"

class host_timer_sink final : public host_com_object<IAsynTimerEvents> {
public:
    explicit host_timer_sink(std::function<void(std::uint32_t timer_id)> on_timer) : _on_timer(std::move(on_timer)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IAsynTimerEvents || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IAsynTimerEvents*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT OnTimer(std::uint32_t timer_id) override {
        _on_timer(timer_id);
        return S_OK;
    }

private:
    ~host_timer_sink() = default;

    std::function<void(std::uint32_t)> _on_timer;
};
