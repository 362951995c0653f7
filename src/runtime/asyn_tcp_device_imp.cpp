#include "runtime/asyn_tcp_device_imp.h"

#include <cstring>
#include <limits>

#include "plugin/asyn_io_service.h"

using asyn_io_device_detail::start_request;

asyn_tcp_device_imp::asyn_tcp_device_imp(IAsynTcpSocket* socket) : _socket_ptr(socket) {
    if (_socket_ptr != nullptr) {
        _socket_ptr->AddRef();
        return;
    }
    IAsynIoService* service = asyn_io_service::service();
    if (service != nullptr && FAILED(service->CreateTcpSocket(&_socket_ptr))) _socket_ptr = nullptr;
}

asyn_tcp_device_imp::~asyn_tcp_device_imp() {
    if (_socket_ptr != nullptr) _socket_ptr->Release();
}

bool asyn_tcp_device_imp::receive(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_receive,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->Receive(op); });
}

bool asyn_tcp_device_imp::receive_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr &&
           start_request(operation, length, offset, operation_state_receive,
                         [this](IAsynIoOperation* op) { return _socket_ptr->ReceiveAll(op); });
}

bool asyn_tcp_device_imp::send(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_send,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->Send(op); });
}

bool asyn_tcp_device_imp::send_all(asyn_io_operation* operation, std::uint32_t length, std::uint32_t offset) {
    return _socket_ptr != nullptr && start_request(operation, length, offset, operation_state_send,
                                                   [this](IAsynIoOperation* op) { return _socket_ptr->SendAll(op); });
}

void asyn_tcp_device_imp::close() {
    if (_socket_ptr != nullptr) _socket_ptr->Close();
}

bool asyn_tcp_device_imp::connect(std::string_view host, std::uint16_t port, asyn_io_operation* operation,
                                  std::uint32_t flags) {
    if (_socket_ptr == nullptr || operation == nullptr || host.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    if (FAILED(_socket_ptr->Connect(operation->host_operation(), static_cast<std::uint32_t>(host.size()), host.data(),
                                    port, flags)))
        return false;
    operation->set_state(operation_state_connect);
    return true;
}

bool asyn_tcp_device_imp::set_option2(std::uint32_t value) {
    return _socket_ptr != nullptr && SUCCEEDED(_socket_ptr->SetOption2(value));
}

bool asyn_tcp_device_imp::set_option1(std::uint32_t value) {
    return _socket_ptr != nullptr && SUCCEEDED(_socket_ptr->SetOption1(value));
}

bool asyn_tcp_device_imp::get_local_address(socket_address& address) {
    std::memset(&address, 0, sizeof address);
    return _socket_ptr != nullptr && _socket_ptr->GetLocalAddress(&address) == S_OK;
}

bool asyn_tcp_device_imp::get_remote_address(socket_address& address) {
    std::memset(&address, 0, sizeof address);
    return _socket_ptr != nullptr && _socket_ptr->GetRemoteAddress(&address) == S_OK;
}

IAsynTcpSocket* asyn_tcp_device_imp::query_socket_interface() {
    if (_socket_ptr == nullptr) return nullptr;
    void* face = nullptr;
    if (FAILED(_socket_ptr->QueryInterface(IID_IAsynTcpSocket, &face))) return nullptr;
    return static_cast<IAsynTcpSocket*>(face);
}
