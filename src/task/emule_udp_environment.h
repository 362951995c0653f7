// emule_udp_environment_imp: the kernel's side of the peer UDP protocol.
// It takes the eMule peer packets (0xC5) of the Kad socket and hands them
// to the one emule_udp_handler, and answers the handler's questions from
// the peer registry, the task list and the connection manager. The
// NAT-traversal packets (0xF1, 0xF6, 0xF7's copy) have no taker yet and
// are dropped.
//
// Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emule/emule_udp_handler.h"
#include "kad/kademlia.h"

class emule_peer;

class emule_udp_environment_imp : public emule_udp_environment, public kademlia_datagram_face {
public:
    emule_udp_environment_imp();

    // kademlia_datagram_face
    void on_peer_udp(std::uint8_t opcode, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                     std::uint16_t port) override;
    void on_nat_packet(std::uint8_t type, const std::uint8_t* payload, std::size_t length, std::uint32_t ip,
                       std::uint16_t port) override;

    // emule_udp_environment
    emule_udp_peer* find_peer(std::uint32_t ip, std::uint16_t port) override;
    bool has_running_task(const kademlia_uint128& file_hash) override;
    void connect_peer(std::uint32_t ip, std::uint16_t port) override;
    bool forward_nat(const kademlia_uint128& user_hash, bool reply, std::uint32_t ip, std::uint16_t port,
                     const kademlia_uint128& id, std::uint32_t value) override;
    void on_nat_connect(const std::uint8_t* body, std::size_t length, std::uint32_t ip, std::uint16_t port) override;
    kademlia_uint128 local_user_hash() override;
    void send(std::uint32_t ip, std::uint16_t port, std::string_view bytes) override;
    std::uint32_t now() override;

private:
    // One registry peer seen through the handler's face (the one of the
    // packet being handled).
    class peer_view : public emule_udp_peer {
    public:
        emule_peer* peer = nullptr;
        std::uint8_t udp_version() const override;
        kademlia_uint128 task_hash() const override;
        bool has_download_pipe() const override;
        std::vector<bool> own_parts() const override;
        void set_peer_parts(const std::vector<bool>& parts) override;
        void set_queue_rank(std::uint16_t rank) override;
        bool requires_obfuscation() const override;
        std::uint32_t ip() const override;
        std::uint16_t udp_port() const override;
    };

    peer_view _view;
    emule_udp_handler _handler;
};
