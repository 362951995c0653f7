// `choke_dispatcher`: the holder of the host's choke service (IChokeService),
// which decides when each upload pipe may send. Unlike the other holders it
// is made by its first user: `instance` fetches the service through
// qv_interface_manager when no holder exists.
#pragma once

#include "platform/host_api/choke_service.h"
#include "plugin/service_holder.h"

class choke_dispatcher : public service_holder<choke_dispatcher, IChokeService> {
public:
    explicit choke_dispatcher(IChokeService* service) : service_holder(service) {}

    // The process-wide holder, made on first use (holding null when there
    // is no interface manager or the host has no choke service).
    static choke_dispatcher* instance();

    // Removes an upload pipe from the choke service; nothing when the
    // service or the pipe is missing.
    void remove_pipe(IChokePipe* pipe);
};
