/*
 * Answers name lookups through an asynchronous operation. Resolve() checks its arguments, starts
 * the operation and first tries for an answer that needs no query; only what is left goes to the
 * resolver thread, where getaddrinfo may block. Both ways end by finishing the operation, with an
 * error code or with a result object that holds the name and its addresses.
 */
#include "host/services/dns_resolver_imp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <algorithm>

#include "host/services/asyn_io_operation_imp.h"
#include "platform/host_api/string_setter.h"

namespace kp_host_io {

bool answer_without_query(const std::string& name, network_policy policy, name_answer& answer) {
    answer = name_answer{};
    in_addr parsed{};
    if (::inet_pton(AF_INET, name.c_str(), &parsed) == 1) {
        if (policy == network_policy::allow_network || is_loopback(parsed.s_addr)) {
            answer.addresses.push_back(parsed.s_addr);
        } else {
            answer.error = wsa_host_not_found;
        }
        return true;
    }
    if (::strcasecmp(name.c_str(), "localhost") == 0 || ::strcasecmp(name.c_str(), "localhost.") == 0) {
        answer.addresses.push_back(htonl(0x7F000001u));
        return true;
    }
    // Comes after the address and localhost cases, which must still be answered under this policy.
    if (policy == network_policy::loopback_only) {
        answer.error = wsa_host_not_found;
        return true;
    }
    return false;
}

name_answer query_name(const std::string& name) {
    name_answer answer;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type is asked for, or getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        answer.error = wsa_host_not_found;
        return answer;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (std::find(answer.addresses.begin(), answer.addresses.end(), address->sin_addr.s_addr) ==
            answer.addresses.end()) {
            answer.addresses.push_back(address->sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(list);
    if (answer.addresses.empty()) answer.error = wsa_host_not_found;
    return answer;
}

// ---------------------------------------------------------------------------

HRESULT CAsynDnsResolver::create(std::shared_ptr<service_core> core, IAsynDnsResolver** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (core->is_shut_down()) return E_UNEXPECTED;
    *out = new CAsynDnsResolver(std::move(core));
    return S_OK;
}

HRESULT CAsynDnsResolver::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CAsynDnsResolver::Resolve(IAsynIoOperation* operation, std::uint32_t name_length, const char* name) {
    CAsynIoOperation* own = CAsynIoOperation::from(operation);
    if (own == nullptr) return E_INVALIDARG;
    if (name == nullptr || name_length == 0 || name_length > max_host_name_length) return E_INVALIDARG;
    std::string text(name, name_length);
    // The lookups read the text through c_str() and would stop at a NUL: "localhost", a NUL and
    // more text would be answered as localhost.
    if (text.find('\0') != std::string::npos) return E_INVALIDARG;
    // Errors up to here are returned and nothing is finished; once begin() succeeds, a failed
    // lookup is reported through the operation while Resolve() returns S_OK.
    const HRESULT started = own->begin();
    if (FAILED(started)) return started;

    name_answer answer;
    if (answer_without_query(text, _core->policy(), answer)) {
        com_ref<IUnknown> result;
        if (answer.error == 0) result = com_ref<IUnknown>::adopt(new CAsynDnsResult(text, std::move(answer.addresses)));
        own->post_finish(answer.error, 0, std::move(result));
        return S_OK;
    }
    // The task holds its own reference to the operation and owns the name, and it does not use
    // this resolver, which may be released before the query ends.
    _core->post_to_resolver_thread([op = com_ref<CAsynIoOperation>(own), text = std::move(text)]() mutable {
        name_answer looked_up = query_name(text);
        com_ref<IUnknown> result;
        if (looked_up.error == 0) {
            result = com_ref<IUnknown>::adopt(new CAsynDnsResult(text, std::move(looked_up.addresses)));
        }
        CAsynIoOperation::finish_on_loop(std::move(op), looked_up.error, 0, std::move(result));
    });
    return S_OK;
}

// ---------------------------------------------------------------------------

HRESULT CAsynDnsResult::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IAsynDnsResult || iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<IAsynDnsResult*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CAsynDnsResult::GetHostName(IStringSetter* name) {
    if (name == nullptr) return E_POINTER;
    name->assign(static_cast<std::uint32_t>(_name.size()), _name.data());
    return S_OK;
}

HRESULT CAsynDnsResult::GetAddressInfo(std::int32_t* family, std::uint32_t* count) {
    // 2 is AF_INET. Either pointer may be null when the caller wants only the other value.
    if (family != nullptr) *family = 2;
    if (count != nullptr) *count = static_cast<std::uint32_t>(_addresses.size());
    return S_OK;
}

HRESULT CAsynDnsResult::GetAddress(std::uint32_t index, std::uint32_t* ipv4) {
    if (ipv4 == nullptr) return E_POINTER;
    // Indexes run from 0 to the count less one; a refused index leaves *ipv4 unwritten.
    if (index >= _addresses.size()) return E_INVALIDARG;
    *ipv4 = _addresses[index];
    return S_OK;
}

}  // namespace kp_host_io
