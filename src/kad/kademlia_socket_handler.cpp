#include "kad/kademlia_socket_handler.h"

#include <cstring>

kademlia_socket_handler::kademlia_socket_handler(kademlia_socket_events& owner) : _owner(owner) {}

kademlia_socket_handler::~kademlia_socket_handler() {
    stop_timers();
    close();
    release_all_operations();
}

std::uint16_t kademlia_socket_handler::bind(std::uint16_t port, std::uint16_t attempts) {
    for (std::uint32_t i = 0; i < attempts && port + i <= 0xFFFF; ++i) {
        auto device = std::make_unique<asyn_udp_device>();
        if (device->socket() == nullptr) return 0;
        if (device->bind(static_cast<std::uint16_t>(port + i))) {
            _device_ptr = std::move(device);
            return _device_ptr->get_port();
        }
    }
    return 0;
}

bool kademlia_socket_handler::post_receive() {
    if (_device_ptr == nullptr) return false;
    if (_receive_ptr == nullptr) _receive_ptr = create_operation(receive_size);
    if (_receive_ptr == nullptr) return false;
    _receive_armed = _device_ptr->receive(_receive_ptr, receive_size, 0);
    return _receive_armed;
}

void kademlia_socket_handler::close() {
    if (_device_ptr != nullptr) _device_ptr->close();
    _receive_armed = false;
}

bool kademlia_socket_handler::send_datagram(std::uint32_t ip, std::uint16_t port, std::string_view bytes) {
    if (_device_ptr == nullptr || ip == 0 || port == 0 || bytes.empty() || bytes.size() > receive_size) return false;
    asyn_io_operation* operation = create_operation(static_cast<std::uint32_t>(bytes.size()));
    if (operation == nullptr) return false;
    std::memcpy(operation->get_buffer(), bytes.data(), bytes.size());
    operation->host_operation()->SetPeerAddress(ip, port);
    if (!_device_ptr->send(operation, static_cast<std::uint32_t>(bytes.size()), 0)) {
        release_operation(operation);
        return false;
    }
    return true;
}

void kademlia_socket_handler::on_complete(asyn_io_operation* operation) {
    if (operation != _receive_ptr) {
        release_operation(operation);  // a send
        return;
    }
    _receive_armed = false;
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    if (operation->get_result(bytes, error)) {
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        operation->host_operation()->GetPeerAddress(&ip, &port);
        _owner.on_datagram(operation->get_buffer(), bytes, ip, port);
    } else if (error == error_message_size) {
        _owner.on_datagram(nullptr, receive_size + 1, 0, 0);
    }
    // The node may have stopped (closing the socket) while handling it.
    if (_device_ptr == nullptr || !_owner.wants_datagrams()) return;
    if (!post_receive()) post_receive();
}

void kademlia_socket_handler::on_timer(std::uint32_t timer_id) {
    if (timer_id == timer_tick) _owner.on_tick();
}
