/*
 * Wraps a host connection and passes its controls on to it. A null connection is accepted, and the
 * controls then answer false or 0 without calling the host.
 */
#include "runtime/p2p_connection_imp.h"

using asyn_io_device_detail::start_request;

p2p_connection_imp::p2p_connection_imp(IP2pConnection* connection) : _connection_ptr(connection) {
    if (_connection_ptr == nullptr) return;
    // Keeps the connection alive until the destructor releases it.
    _connection_ptr->AddRef();
    void* face = nullptr;
    // If the host offers no socket interface, _socket_ptr is not set here, while the connection's
    // own controls still work.
    if (SUCCEEDED(_connection_ptr->QueryInterface(IID_IAsynTcpSocket, &face)))
        _socket_ptr = static_cast<IAsynTcpSocket*>(face);
}

p2p_connection_imp::~p2p_connection_imp() {
    if (_connection_ptr != nullptr) _connection_ptr->Release();
}

bool p2p_connection_imp::receive_through_connection(asyn_io_operation* operation, std::uint32_t length,
                                                    std::uint32_t offset) {
    // start_request gets the window and the receive state, and the lambda supplies the host call
    // to start.
    return _connection_ptr != nullptr &&
           start_request(operation, length, offset, operation_state_receive,
                         [this](IAsynIoOperation* op) { return _connection_ptr->Receive(op); });
}

bool p2p_connection_imp::set_timeout(std::uint32_t timeout) {
    return _connection_ptr != nullptr && _connection_ptr->SetTimeout(timeout) == S_OK;
}

// S_FALSE is a success code too, so SUCCEEDED would take that answer for connected.
bool p2p_connection_imp::is_connected() { return _connection_ptr != nullptr && _connection_ptr->IsConnected() == S_OK; }

std::uint32_t p2p_connection_imp::get_timeout() {
    std::uint32_t timeout = 0;
    if (_connection_ptr == nullptr || FAILED(_connection_ptr->GetTimeout(&timeout))) return 0;
    return timeout;
}
