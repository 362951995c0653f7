/*
 * Implements limiters, limiter groups and a forwarding socket as reference-counted objects. A
 * limiter holds a counted reference to its parent, so a chain stays alive from the child upward.
 * JoinGroup keeps that chain free of loops by walking it through a private interface id, which
 * tells this file's limiters from other objects. The socket wrapper holds its socket and limiter
 * for its whole life, but its calls go to the socket without consulting the limiter.
 */
#include "host/services/speed_limiter_imp.h"

#include <atomic>

#include "host/services/asyn_io_service_core.h"
#include "host/services/host_com_object.h"

namespace kp_host_io {
namespace {

// Private id through which a limiter recognises the service's own limiters.
inline constexpr IID IID_host_speed_limiter = "{8E4D1A73-2B6C-4F95-A0D8-5C3E7F1B9A24}"_guid;

// Has no state and no parent: it serves as an identity that JoinGroup recognises by its interface
// id, and as the end of a chain.
class CSpeedLimiterGroup final : public host_com_object<ISpeedLimiterGroup> {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_ISpeedLimiterGroup || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<ISpeedLimiterGroup*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

private:
    ~CSpeedLimiterGroup() = default;
};

class CSpeedLimiter final : public host_com_object<ISpeedLimiter_reserved_stubs> {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // Hands out the class pointer itself, which from() casts back from void*. As it isn't
        // counted, the receiver must not release it.
        if (iid == IID_host_speed_limiter) {
            *out = this;  // no reference
            return S_OK;
        }
        if (iid == IID_ISpeedLimiter || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<ISpeedLimiter*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT JoinGroup(IUnknown* parent) override {
        // Null leaves the current parent and drops the reference to it.
        if (parent == nullptr) {
            _parent = {};
            return S_OK;
        }
        // Owns the reference QueryInterface returned until the checks are done. A refusal releases
        // it on return and leaves the old parent in place.
        com_ref<IUnknown> kept;
        void* face = nullptr;
        if (SUCCEEDED(parent->QueryInterface(IID_ISpeedLimiterGroup, &face))) {
            kept = com_ref<IUnknown>::adopt(static_cast<ISpeedLimiterGroup*>(face));
        } else if (SUCCEEDED(parent->QueryInterface(IID_ISpeedLimiter, &face))) {
            kept = com_ref<IUnknown>::adopt(static_cast<ISpeedLimiter*>(face));
            // Walk up the chain of the service's own limiters: this one must
            // not be found there.
            for (CSpeedLimiter* up = from(static_cast<ISpeedLimiter*>(face)); up != nullptr;
                 up = up->_parent ? from(up->_parent.get()) : nullptr) {
                // If A has joined B and B now asks to join A, the walk goes from A to B and stops
                // here. A limiter joining itself is caught at the first step. A loop would keep
                // its members alive through their own references and give later walks no end.
                if (up == this) return E_INVALIDARG;
            }
        } else {
            return E_INVALIDARG;
        }
        _parent = std::move(kept);
        return S_OK;
    }

private:
    ~CSpeedLimiter() = default;

    // Null for a null object or one that doesn't know the private id, which ends the walk in
    // JoinGroup. The result is borrowed: it is valid only while someone else holds the object.
    static CSpeedLimiter* from(IUnknown* object) {
        void* own = nullptr;
        if (object == nullptr || FAILED(object->QueryInterface(IID_host_speed_limiter, &own))) return nullptr;
        return static_cast<CSpeedLimiter*>(own);
    }

    // Either a group or a limiter, hence the common base; empty when nothing is joined.
    com_ref<IUnknown> _parent;
};

class CThrottledTcpSocket final : public host_com_object<IAsynTcpSocket> {
public:
    CThrottledTcpSocket(IAsynTcpSocket* socket, ISpeedLimiter* limiter) : _socket(socket), _limiter(limiter) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // Other ids are refused rather than passed on to the wrapped socket. So
        // CAsynTcpSocket::reads_started, which asks for a private id, answers 0 for a wrapper.
        if (iid == IID_IAsynTcpSocket || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IAsynTcpSocket*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT Receive(IAsynIoOperation* operation) override { return _socket->Receive(operation); }
    HRESULT Send(IAsynIoOperation* operation) override { return _socket->Send(operation); }
    HRESULT ReceiveAll(IAsynIoOperation* operation) override { return _socket->ReceiveAll(operation); }
    HRESULT SendAll(IAsynIoOperation* operation) override { return _socket->SendAll(operation); }
    HRESULT Close() override { return _socket->Close(); }
    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t host_length, const char* host, std::uint16_t port,
                    std::uint32_t flags) override {
        return _socket->Connect(operation, host_length, host, port, flags);
    }
    HRESULT GetLocalAddress(socket_address* address) override { return _socket->GetLocalAddress(address); }
    HRESULT GetRemoteAddress(socket_address* address) override { return _socket->GetRemoteAddress(address); }
    HRESULT SetOption1(std::uint32_t value) override { return _socket->SetOption1(value); }
    HRESULT SetOption2(std::uint32_t value) override { return _socket->SetOption2(value); }
    HRESULT ReceiveFrom(IAsynIoOperation* operation) override { return _socket->ReceiveFrom(operation); }
    HRESULT SendTo(IAsynIoOperation* operation) override { return _socket->SendTo(operation); }

private:
    ~CThrottledTcpSocket() = default;

    // Destroying the wrapper drops this reference without calling Close, so a socket that others
    // still hold isn't closed by it.
    com_ref<IAsynTcpSocket> _socket;
    com_ref<ISpeedLimiter> _limiter;
};

}  // namespace

HRESULT create_speed_limiter(ISpeedLimiter** out) {
    if (out == nullptr) return E_POINTER;
    *out = new CSpeedLimiter;
    return S_OK;
}

HRESULT create_speed_limiter_group(ISpeedLimiterGroup** out) {
    if (out == nullptr) return E_POINTER;
    *out = new CSpeedLimiterGroup;
    return S_OK;
}

HRESULT create_throttled_tcp_socket(IAsynTcpSocket* socket, ISpeedLimiter* limiter, IAsynTcpSocket** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Every forwarded call goes through the socket, so it can't be null; a null limiter is
    // accepted.
    if (socket == nullptr) return E_INVALIDARG;
    *out = new CThrottledTcpSocket(socket, limiter);
    return S_OK;
}

}  // namespace kp_host_io
