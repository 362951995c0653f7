// `back_agent`: the holder of the host's back agent (IBackAgent), which opens
// the command channels to the maker's hub, statistics and tracker servers.
#pragma once

#include "platform/host_api/back_agent.h"
#include "plugin/service_holder.h"

class back_agent : public service_holder<back_agent, IBackAgent> {
public:
    explicit back_agent(IBackAgent* service) : service_holder(service) {}
};
