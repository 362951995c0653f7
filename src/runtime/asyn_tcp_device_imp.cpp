/*
 * Either shares a given socket under an added reference or asks the service for a new one.
 */
#include "runtime/asyn_tcp_device_imp.h"

#include "plugin/asyn_io_service.h"

asyn_tcp_device_imp::asyn_tcp_device_imp(IAsynTcpSocket* socket) {
    _socket_ptr = socket;
    if (_socket_ptr != nullptr) {
        _socket_ptr->AddRef();
        return;
    }
    IAsynIoService* service = asyn_io_service::service();
    if (service != nullptr && FAILED(service->CreateTcpSocket(&_socket_ptr))) _socket_ptr = nullptr;
}
