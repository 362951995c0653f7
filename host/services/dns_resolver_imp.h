// CAsynDnsResolver and CAsynDnsResult: name resolution of the stand-in
// host's asynchronous I/O service.
//
// A dotted IPv4 address resolves to itself and "localhost" to 127.0.0.1,
// both at once (still completed on a later loop turn). Unless the network is
// allowed, nothing else is looked up: every other name, and every address
// outside 127.0.0.0/8, answers 11001 without a DNS query. With the network
// allowed, other names go to getaddrinfo on the service's resolver thread
// and the answer is posted back to the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"
#include "platform/host_api/asyn_dns.h"

namespace kp_host_io {

struct name_answer {
    std::uint32_t error = 0;               // 0 or 11001
    std::vector<std::uint32_t> addresses;  // IPv4, network byte order
};

// The answer for `name` when it needs no query (a dotted address,
// "localhost", or any name while only loopback is allowed); false when a
// DNS query is needed.
bool answer_without_query(const std::string& name, network_policy policy, name_answer& answer);
// The answer of a DNS query for `name` (IPv4 only). Blocking.
name_answer query_name(const std::string& name);

class CAsynDnsResolver final : public host_com_object<IAsynDnsResolver> {
public:
    static HRESULT create(std::shared_ptr<service_core> core, IAsynDnsResolver** out);

    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT Resolve(IAsynIoOperation* operation, std::uint32_t name_length, const char* name) override;

private:
    explicit CAsynDnsResolver(std::shared_ptr<service_core> core) : _core(std::move(core)) {}
    ~CAsynDnsResolver() = default;

    std::shared_ptr<service_core> _core;
};

class CAsynDnsResult final : public host_com_object<IAsynDnsResult> {
public:
    CAsynDnsResult(std::string name, std::vector<std::uint32_t> addresses)
        : _name(std::move(name)), _addresses(std::move(addresses)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT GetHostName(IStringSetter* name) override;
    HRESULT GetAddressInfo(std::int32_t* family, std::uint32_t* count) override;
    HRESULT GetAddress(std::uint32_t index, std::uint32_t* ipv4) override;

private:
    ~CAsynDnsResult() = default;

    std::string _name;
    std::vector<std::uint32_t> _addresses;
};

}  // namespace kp_host_io
