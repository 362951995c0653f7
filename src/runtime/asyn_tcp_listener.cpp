/*
 * Wraps a host listener, shared or newly made, and tests it for null before use. accept merely
 * starts the wait; after the operation completes, get_accepted_socket takes the connection out of
 * it.
 */
#include "runtime/asyn_tcp_listener.h"

#include <cstring>

#include "plugin/asyn_io_service.h"

asyn_tcp_listener::asyn_tcp_listener(IAsynTcpListener* listener) : _listener_ptr(listener) {
    if (_listener_ptr != nullptr) {
        // The destructor releases one reference in either case: the one added here or the one that
        // came with a new listener.
        _listener_ptr->AddRef();
        return;
    }
    IAsynIoService* service = asyn_io_service::service();
    if (service != nullptr && FAILED(service->CreateTcpListener(&_listener_ptr))) _listener_ptr = nullptr;
}

asyn_tcp_listener::~asyn_tcp_listener() {
    if (_listener_ptr != nullptr) _listener_ptr->Release();
}

bool asyn_tcp_listener::listen(std::uint32_t ipv4, std::uint16_t port, std::int32_t backlog) {
    return _listener_ptr != nullptr && _listener_ptr->Listen(ipv4, port, backlog) == S_OK;
}

bool asyn_tcp_listener::get_local_address(socket_address& address) {
    // Without a listener the caller gets false and a zeroed address.
    std::memset(&address, 0, sizeof address);
    return _listener_ptr != nullptr && _listener_ptr->GetLocalAddress(&address) == S_OK;
}

bool asyn_tcp_listener::accept(asyn_io_operation* operation) {
    if (_listener_ptr == nullptr || operation == nullptr) return false;
    if (FAILED(_listener_ptr->Accept(operation->host_operation()))) return false;
    // A refused accept leaves the operation's earlier state in place.
    operation->set_state(operation_state_accept);
    return true;
}

void asyn_tcp_listener::close() {
    if (_listener_ptr != nullptr) _listener_ptr->Close();
}

IAsynTcpSocket* asyn_tcp_listener::get_accepted_socket(asyn_io_operation* operation) {
    if (operation == nullptr) return nullptr;
    IUnknown* object = operation->get_result_object();
    if (object == nullptr) return nullptr;
    void* socket = nullptr;
    if (FAILED(object->QueryInterface(IID_IAsynTcpSocket, &socket))) socket = nullptr;
    // A successful QueryInterface added its own reference, so the one from get_result_object is
    // dropped on both paths.
    object->Release();
    return static_cast<IAsynTcpSocket*>(socket);
}
