// asyn_dns: name resolution through the host's resolver (IAsynDnsResolver),
// and asyn_dns_result, the answer read from a completed resolution.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_api/asyn_io_service.h"
#include "runtime/asyn_io_operation.h"

struct asyn_dns_result {
    std::string host_name;
    // The host's value beside the count (the address family); -1 until
    // filled.
    std::int32_t value = -1;
    // Dotted IPv4 texts, in the host's order.
    std::vector<std::string> addresses;
};

class asyn_dns {
public:
    // Makes the host resolver; without a service every resolution fails.
    asyn_dns();
    virtual ~asyn_dns();

    asyn_dns(const asyn_dns&) = delete;
    asyn_dns& operator=(const asyn_dns&) = delete;

    // Resolves `name` (a host name or a dotted address) on `operation`.
    bool resolve(asyn_io_operation* operation, std::string_view name);

    // Reads the answer of the completed resolution on `operation` into
    // `result` (cleared first). False when there is no answer (the name is
    // not known, or the request failed); true with an empty address list
    // for an answer without addresses.
    static bool get_result(asyn_io_operation* operation, asyn_dns_result& result);

private:
    IAsynDnsResolver* _resolver_ptr = nullptr;
};
