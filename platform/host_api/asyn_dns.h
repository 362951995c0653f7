// Name resolution through the host's asynchronous I/O service: the resolver
// IAsynDnsResolver (made by IAsynIoService::CreateResolver) and the answer
// IAsynDnsResult that a completed resolution leaves on its operation.
//
// Choice of this ABI: slot 4 of IAsynDnsResult gives the address family of
// the list (2, IPv4) beside the count. IAsynDnsResolver has no id of its own
// (no one asks an object for it).
#pragma once

#include <cstdint>

#include "platform/com/com.h"

struct IAsynIoOperation;
struct IStringSetter;

inline constexpr IID IID_IAsynDnsResult = "{24CEF41C-4C1B-499B-B3A4-85119CB98B3A}"_guid;

struct IAsynDnsResolver : IUnknown {
    // slot 3. Resolve `name` (`name_length` characters, no terminator; a host
    // name or a dotted IPv4 address, which resolves to itself).
    // Completion: at most once, on the kernel thread, never inside this
    // call. Error 0: the operation's result object (IAsynIoOperation slot 8)
    // is an IAsynDnsResult, possibly with no addresses. Error 11001: the name
    // is not known; there is no result object. The stand-in answers only
    // with addresses inside 127.0.0.0/8 unless it runs with network access.
    // Cancellation: Close of the operation; several resolutions may be
    // pending on one resolver, each on its own operation.
    virtual HRESULT Resolve(IAsynIoOperation* operation, std::uint32_t name_length, const char* name) = 0;
};

struct IAsynDnsResult : IUnknown {
    // slot 3. The name that was resolved, handed to `name` once before this
    // returns.
    virtual HRESULT GetHostName(IStringSetter* name) = 0;
    // slot 4. The address family of the list (2 for IPv4) and the number of
    // addresses.
    virtual HRESULT GetAddressInfo(std::int32_t* family, std::uint32_t* count) = 0;
    // slot 5. Address `index` (below the count) in network byte order;
    // E_INVALIDARG for an index past the end.
    virtual HRESULT GetAddress(std::uint32_t index, std::uint32_t* ipv4) = 0;
};
