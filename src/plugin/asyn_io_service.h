// `asyn_io_service`: the holder of the host's asynchronous I/O service
// (IAsynIoService), the source of the kernel's thread. Every timer, message
// sink, operation, socket, listener and resolver of the kernel comes from it.
#pragma once

#include "platform/host_api/asyn_io_service.h"
#include "plugin/service_holder.h"

class asyn_io_service : public service_holder<asyn_io_service, IAsynIoService> {
public:
    explicit asyn_io_service(IAsynIoService* service) : service_holder(service) {}
};
