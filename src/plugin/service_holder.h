// service_holder: the base of the process-wide holders of host services and
// stores (the plug-in's service holders, `setting`, `stat_data`). Each holder
// is one heap object with one interface pointer (possibly null, when the host
// does not offer the service) on which it holds a reference until it is
// destroyed.
//
// The plug-in's initialise writes the holders (replace or create_if_absent)
// before the kernel starts, and its uninitialise destroys them after the
// kernel has stopped; in between every thread reads them without a lock.
#pragma once

#include "platform/com/com.h"

template <typename Holder, typename Interface>
class service_holder {
public:
    explicit service_holder(Interface* service) : _service_ptr(service) {
        if (_service_ptr != nullptr) _service_ptr->AddRef();
    }
    virtual ~service_holder() {
        if (_service_ptr != nullptr) _service_ptr->Release();
    }

    service_holder(const service_holder&) = delete;
    service_holder& operator=(const service_holder&) = delete;

    // The held service; null when the host did not offer it.
    Interface* get() const { return _service_ptr; }

    // The process-wide holder; null before initialise and after uninitialise.
    static Holder* instance() { return _instance_ptr; }

    // The held service of the process-wide holder; null when there is no
    // holder or it holds nothing.
    static Interface* service() { return _instance_ptr == nullptr ? nullptr : _instance_ptr->get(); }

    // Replaces the process-wide holder by a new one over `service`.
    static void replace(Interface* service) {
        Holder* fresh = new Holder(service);
        Holder* old = _instance_ptr;
        _instance_ptr = fresh;
        delete old;
    }

    // Makes the process-wide holder over `service` unless one exists.
    static void create_if_absent(Interface* service) {
        if (_instance_ptr == nullptr) _instance_ptr = new Holder(service);
    }

    // Deletes the process-wide holder and clears the pointer.
    static void destroy() {
        Holder* old = _instance_ptr;
        _instance_ptr = nullptr;
        delete old;
    }

private:
    static inline Holder* _instance_ptr = nullptr;

protected:
    Interface* _service_ptr;
};
