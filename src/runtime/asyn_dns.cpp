/*
 * Starts name lookups on the host's resolver and later unpacks their answers. The constructor
 * obtains the resolver once, resolve starts a request on an operation, and get_result reads the
 * result object from that operation after completion, without needing the asyn_dns object.
 */
#include "runtime/asyn_dns.h"

#include <arpa/inet.h>

#include <limits>

#include "kp_common/com_utility/string_setter.h"
#include "plugin/asyn_io_service.h"

namespace {

std::string dotted(std::uint32_t ipv4_network_order) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = ipv4_network_order;
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
    return text;
}

}  // namespace

asyn_dns::asyn_dns() {
    IAsynIoService* service = asyn_io_service::service();
    if (service != nullptr && FAILED(service->CreateResolver(&_resolver_ptr))) _resolver_ptr = nullptr;
}

asyn_dns::~asyn_dns() {
    if (_resolver_ptr != nullptr) _resolver_ptr->Release();
}

bool asyn_dns::resolve(asyn_io_operation* operation, std::string_view name) {
    if (_resolver_ptr == nullptr || operation == nullptr || name.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    return SUCCEEDED(
        _resolver_ptr->Resolve(operation->host_operation(), static_cast<std::uint32_t>(name.size()), name.data()));
}

bool asyn_dns::get_result(asyn_io_operation* operation, asyn_dns_result& result) {
    // Cleared before any check, so a false return never leaves an earlier answer behind.
    result = asyn_dns_result();
    if (operation == nullptr) return false;
    IUnknown* object = operation->get_result_object();
    if (object == nullptr) return false;
    void* face = nullptr;
    const HRESULT hr = object->QueryInterface(IID_IAsynDnsResult, &face);
    // The queried face carries its own reference, so the object's can go now, on success and
    // failure alike.
    object->Release();
    if (FAILED(hr) || face == nullptr) return false;
    auto* answer = static_cast<IAsynDnsResult*>(face);

    {
        CStringSetter setter(&result.host_name);
        if (FAILED(answer->GetHostName(&setter))) result.host_name.clear();
    }
    std::int32_t value = -1;
    std::uint32_t count = 0;
    // If this fails, value stays -1 and the list empty, yet the method still returns true.
    if (SUCCEEDED(answer->GetAddressInfo(&value, &count))) {
        result.value = value;
        // The count is the host's word; an address the host cannot give
        // ends the list.
        for (std::uint32_t index = 0; index < count; ++index) {
            std::uint32_t ipv4 = 0;
            if (FAILED(answer->GetAddress(index, &ipv4))) break;
            result.addresses.push_back(dotted(ipv4));
        }
    }
    answer->Release();
    return true;
}
