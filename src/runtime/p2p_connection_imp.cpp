#include "runtime/p2p_connection_imp.h"

#include <cstring>
#include <limits>

using asyn_io_device_detail::start_request;

p2p_connection_imp::p2p_connection_imp(IP2pConnection* connection) : _connection_ptr(connection) {
    if (_connection_ptr == nullptr) return;
    _connection_ptr->AddRef();
    void* face = nullptr;
    if (SUCCEEDED(_connection_ptr->QueryInterface(IID_IAsynTcpSocket, &face)))
        _socket_ptr = static_cast<IAsynTcpSocket*>(face);
}

p2p_connection_imp::~p2p_connection_imp() {
    if (_socket_ptr != nullptr) _socket_ptr->Release();
    if (_connection_ptr != nullptr) _connection_ptr->Release();
}

bool p2p_connection_imp::receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_receive,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->Receive(op); });
}

bool p2p_connection_imp::receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr &&
           start_request(operation, length, offset, operation_state_receive,
                         [this](IAsynIoOperation* op) { return _socket_ptr->ReceiveAll(op); });
}

bool p2p_connection_imp::send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_send,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->Send(op); });
}

bool p2p_connection_imp::send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_send,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->SendAll(op); });
}

void p2p_connection_imp::close() {
    if (_socket_ptr != nullptr) _socket_ptr->Close();
}

bool p2p_connection_imp::connect(std::string_view host, std::uint16_t port, asyn_io_operation* operation,
                                 std::uint32_t flags) {
    if (_socket_ptr == nullptr || operation == nullptr || host.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    if (FAILED(_socket_ptr->Connect(operation->host_operation(), static_cast<std::uint32_t>(host.size()), host.data(),
                                    port, flags)))
        return false;
    operation->set_state(operation_state_connect);
    return true;
}

bool p2p_connection_imp::set_option2(std::uint32_t value) {
    return _socket_ptr != nullptr && SUCCEEDED(_socket_ptr->SetOption2(value));
}

bool p2p_connection_imp::set_option1(std::uint32_t value) {
    return _socket_ptr != nullptr && SUCCEEDED(_socket_ptr->SetOption1(value));
}

bool p2p_connection_imp::get_local_address(socket_address& address) {
    std::memset(&address, 0, sizeof address);
    return _socket_ptr != nullptr && _socket_ptr->GetLocalAddress(&address) == S_OK;
}

bool p2p_connection_imp::get_remote_address(socket_address& address) {
    std::memset(&address, 0, sizeof address);
    return _socket_ptr != nullptr && _socket_ptr->GetRemoteAddress(&address) == S_OK;
}

IAsynTcpSocket* p2p_connection_imp::query_socket_interface() {
    if (_socket_ptr == nullptr) return nullptr;
    _socket_ptr->AddRef();
    return _socket_ptr;
}

bool p2p_connection_imp::receive_through_connection(asyn_io_operation* operation, std::uint32_t length,
                                                    std::uint32_t offset) {
    return _connection_ptr != nullptr &&
           start_request(operation, length, offset, operation_state_receive,
                         [this](IAsynIoOperation* op) { return _connection_ptr->Receive(op); });
}

bool p2p_connection_imp::set_timeout(std::uint32_t timeout) {
    return _connection_ptr != nullptr && _connection_ptr->SetTimeout(timeout) == S_OK;
}

bool p2p_connection_imp::is_connected() { return _connection_ptr != nullptr && _connection_ptr->IsConnected() == S_OK; }

std::uint32_t p2p_connection_imp::get_timeout() {
    std::uint32_t timeout = 0;
    if (_connection_ptr == nullptr || FAILED(_connection_ptr->GetTimeout(&timeout))) return 0;
    return timeout;
}
