/*
 * Starts datagram requests on a host UDP socket. The four transfer methods pass start_request the
 * operation, the range, a state and a callback holding the socket call, and differ in those last
 * two. Without a socket they return false before start_request is reached.
 */
#include "runtime/asyn_udp_device.h"

#include "plugin/asyn_io_service.h"

using asyn_io_device_detail::start_request;

asyn_udp_device::asyn_udp_device(IAsynUdpSocket* socket) : _socket_ptr(socket) {
    if (_socket_ptr != nullptr) {
        _socket_ptr->AddRef();
        return;
    }
    IAsynIoService* service = asyn_io_service::service();
    // Resetting to null lets the later null tests catch a failed creation, whatever the call
    // wrote.
    if (service != nullptr && FAILED(service->CreateUdpSocket(&_socket_ptr))) _socket_ptr = nullptr;
}

asyn_udp_device::~asyn_udp_device() {
    if (_socket_ptr != nullptr) _socket_ptr->Release();
}

bool asyn_udp_device::receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_receive,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->Receive(op); });
}

// Shares its state value with receive, so the state alone does not tell a completion handler which
// of the two was started.
bool asyn_udp_device::receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr &&
           start_request(operation, length, offset, operation_state_receive,
                         [this](IAsynIoOperation* op) { return _socket_ptr->ReceiveAll(op); });
}

bool asyn_udp_device::send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_send,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->Send(op); });
}

// Reports the same state as send, as the receive pair does.
bool asyn_udp_device::send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_send,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->SendAll(op); });
}

void asyn_udp_device::close() {
    // The pointer is kept after closing; its reference is given up in the destructor.
    if (_socket_ptr != nullptr) _socket_ptr->Close();
}

bool asyn_udp_device::bind(std::uint16_t port) {
    if (_socket_ptr == nullptr || _socket_ptr->Bind(port) != S_OK) return false;
    // The requested number is stored, so after bind(0) get_port returns 0.
    _port = port;
    return true;
}
