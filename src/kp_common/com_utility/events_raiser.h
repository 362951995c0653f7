// CEventsRaiser: the host's advised event sinks of one kernel object, for
// any sink interface (an IUnknown-derived struct).
//
// Each listed sink holds one reference. A fire takes a snapshot of the list
// under the mutex, with a reference on every sink in it, and calls the sinks
// outside the lock; so a sink may advise or unadvise from inside an event,
// and a sink removed during a fire stays alive until that fire ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/com.h"

template <typename Sink>
class CEventsRaiser {
public:
    CEventsRaiser() = default;
    ~CEventsRaiser() {
        for (Sink* sink : _sinks) sink->Release();
    }

    CEventsRaiser(const CEventsRaiser&) = delete;
    CEventsRaiser& operator=(const CEventsRaiser&) = delete;

    // E_POINTER for no sink, E_UNEXPECTED when it is already listed, E_FAIL
    // when the list cannot grow; else the sink gets a reference and is
    // appended.
    HRESULT advise(Sink* sink) {
        if (sink == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> guard(_mutex);
        if (std::find(_sinks.begin(), _sinks.end(), sink) != _sinks.end()) return E_UNEXPECTED;
        try {
            _sinks.push_back(sink);
        } catch (const std::bad_alloc&) {
            return E_FAIL;
        }
        sink->AddRef();
        return S_OK;
    }

    // E_UNEXPECTED when the sink is not listed; else it leaves the list and
    // its reference is released (outside the lock).
    HRESULT unadvise(Sink* sink) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            const auto found = std::find(_sinks.begin(), _sinks.end(), sink);
            if (sink == nullptr || found == _sinks.end()) return E_UNEXPECTED;
            _sinks.erase(found);
        }
        sink->Release();
        return S_OK;
    }

    // Calls `event(sink)` on every sink listed when the fire starts.
    template <typename Event>
    void fire(Event&& event) {
        std::vector<Sink*> snapshot;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            snapshot = _sinks;
            for (Sink* sink : snapshot) sink->AddRef();
        }
        struct release_all {
            std::vector<Sink*>& sinks;
            ~release_all() {
                for (Sink* sink : sinks) sink->Release();
            }
        } release{snapshot};
        for (Sink* sink : snapshot) event(sink);
    }

    std::size_t sink_count() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _sinks.size();
    }

private:
    mutable std::mutex _mutex;
    std::vector<Sink*> _sinks;
};
