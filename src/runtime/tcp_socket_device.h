// tcp_socket_device: the stream requests of an asyn_tcp_device carried out on
// a host TCP socket (IAsynTcpSocket). The device over a plain socket and the
// device over a transfer-layer connection both send their streams this way;
// each supplies the socket (one reference, released here).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/host_api/asyn_io_device.h"
#include "runtime/asyn_io_device.h"
#include "runtime/asyn_io_operation.h"

template <typename Device>
class tcp_socket_device : public Device {
public:
    // A copy would share _socket_ptr without a reference of its own, and both destructors would
    // release it.
    tcp_socket_device(const tcp_socket_device&) = delete;
    tcp_socket_device& operator=(const tcp_socket_device&) = delete;

    bool receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override {
        return request(operation, length, offset, operation_state_receive, &IAsynTcpSocket::Receive);
    }
    bool receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override {
        return request(operation, length, offset, operation_state_receive, &IAsynTcpSocket::ReceiveAll);
    }
    bool send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override {
        return request(operation, length, offset, operation_state_send, &IAsynTcpSocket::Send);
    }
    bool send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) override {
        return request(operation, length, offset, operation_state_send, &IAsynTcpSocket::SendAll);
    }
    void close() override {
        // The pointer and its reference outlast the close; only the destructor gives them up, so
        // socket() still returns the same object.
        if (_socket_ptr != nullptr) _socket_ptr->Close();
    }

    bool connect(std::string_view host, std::uint16_t port, asyn_io_operation* operation,
                 std::uint32_t flags) override {
        // Connect takes a 32-bit length, so a longer host is refused here instead of being cut
        // short by the cast below.
        if (_socket_ptr == nullptr || operation == nullptr || host.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        if (FAILED(_socket_ptr->Connect(operation->host_operation(), static_cast<std::uint32_t>(host.size()),
                                        host.data(), port, flags)))
            return false;
        // Reached only when the socket accepts the request; on a refusal this method sets no
        // state.
        operation->set_state(operation_state_connect);
        return true;
    }
    bool set_option2(std::uint32_t value) override {
        return _socket_ptr != nullptr && SUCCEEDED(_socket_ptr->SetOption2(value));
    }
    bool set_option1(std::uint32_t value) override {
        return _socket_ptr != nullptr && SUCCEEDED(_socket_ptr->SetOption1(value));
    }
    bool get_local_address(socket_address& address) override {
        // Cleared first, so that without a socket the caller gets a zeroed address and not its old
        // contents.
        std::memset(&address, 0, sizeof address);
        // Only S_OK counts: another success code, such as S_FALSE, gives false here, unlike in the
        // SUCCEEDED tests above.
        return _socket_ptr != nullptr && _socket_ptr->GetLocalAddress(&address) == S_OK;
    }
    bool get_remote_address(socket_address& address) override {
        std::memset(&address, 0, sizeof address);
        return _socket_ptr != nullptr && _socket_ptr->GetRemoteAddress(&address) == S_OK;
    }
    // The socket's IAsynTcpSocket face with a reference for the caller; null
    // when there is none.
    IAsynTcpSocket* query_socket_interface() override {
        if (_socket_ptr == nullptr) return nullptr;
        void* face = nullptr;
        // A successful QueryInterface adds the reference that the caller must release; the pointer
        // from socket() carries none.
        if (FAILED(_socket_ptr->QueryInterface(IID_IAsynTcpSocket, &face))) return nullptr;
        return static_cast<IAsynTcpSocket*>(face);
    }

    // The socket (not referenced for the caller); null when none.
    IAsynTcpSocket* socket() const { return _socket_ptr; }

protected:
    tcp_socket_device() = default;
    ~tcp_socket_device() override {
        // This gives back the one reference the derived class supplied, so that class must not
        // release it as well.
        if (_socket_ptr != nullptr) _socket_ptr->Release();
    }

    IAsynTcpSocket* _socket_ptr = nullptr;

private:
    bool request(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset, std::int32_t state,
                 HRESULT (IAsynTcpSocket::*start)(IAsynIoOperation*)) {
        return _socket_ptr != nullptr && asyn_io_device_detail::start_request(
                                             operation, length, offset, state,
                                             [this, start](IAsynIoOperation* op) { return (_socket_ptr->*start)(op); });
    }
};
