/*
 * Connects the UDP packet handler to the kernel's peers and tasks. A peer packet enters through
 * on_peer_udp, and the handler calls back into this object while it works: find_peer aims the
 * single shared _view at a registry peer, and the handler then reads or changes that peer through
 * the view. The view is valid only until the packet is done. Singletons are looked up afresh on
 * each call, since they may be absent.
 */
#include "task/emule_udp_environment.h"

#include <arpa/inet.h>

#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_peer_faces.h"
#include "platform/win32/clock.h"
#include "runtime/setting_accessors.h"
#include "task/emule_peer_registry.h"
#include "task/emule_task.h"
#include "task/emule_task_list.h"
#include "task/task_file_info.h"

// The handler is bound to this object while it is still being constructed. _view is declared
// before _handler and therefore already exists at this point.
emule_udp_environment_imp::emule_udp_environment_imp() : _handler(*this) {}

void emule_udp_environment_imp::on_peer_udp(std::uint8_t opcode, const std::uint8_t* body, std::size_t length,
                                            std::uint32_t ip, std::uint16_t port) {
    _handler.on_packet(opcode, body, length, ip, port);
    // The peer may be deleted before the next packet arrives, so the view must not keep its
    // pointer.
    _view.peer = nullptr;
}

void emule_udp_environment_imp::on_nat_packet(std::uint8_t, const std::uint8_t*, std::size_t, std::uint32_t,
                                              std::uint16_t) {}

// Returns the address of the one _view, so a second successful lookup redirects the result of the
// first. Port 0 counts as no peer without asking the registry. The downcast relies on each
// registered peer being an emule_peer.
emule_udp_peer* emule_udp_environment_imp::find_peer(std::uint32_t ip, std::uint16_t port) {
    emule_peer_registry* registry = emule_peer_registry::existing();
    if (registry == nullptr || port == 0) return nullptr;
    _view.peer = static_cast<emule_peer*>(registry->find_peer_by_udp_endpoint(ip, port));
    return _view.peer != nullptr ? &_view : nullptr;
}

bool emule_udp_environment_imp::has_running_task(const kademlia_uint128& file_hash) {
    const emule_task_list* tasks = emule_task_list::existing();
    emule_task* task = tasks != nullptr ? tasks->find_task(file_hash) : nullptr;
    // A task that is stopping is still in the list but counts as not running.
    return task != nullptr && !task->is_stopping();
}

void emule_udp_environment_imp::connect_peer(std::uint32_t ip, std::uint16_t port) {
    if (emule_peer_registry* registry = emule_peer_registry::existing()) registry->connect_callback_peer(ip, port);
}

// Passes a NAT request on over the TCP connection of the peer with that user hash. False means
// that no such peer is registered, its state is 0 or it has no handler; true means only that the
// request was given to the handler, not that it arrived.
bool emule_udp_environment_imp::forward_nat(const kademlia_uint128& user_hash, bool reply, std::uint32_t ip,
                                            std::uint16_t port, const kademlia_uint128& id, std::uint32_t value) {
    emule_peer_registry* registry = emule_peer_registry::existing();
    if (registry == nullptr) return false;
    auto* peer = static_cast<emule_peer*>(registry->find_peer_by_user_hash(user_hash.to_string()));
    if (peer == nullptr || peer->get_state() == 0 || peer->get_handler() == nullptr) return false;
    if (reply) {
        // The port comes in host order and the handler is given network order: on a little-endian
        // machine 4662 (0x1236) is passed as 0x3612.
        peer->get_handler()->send_nat_reply_request(ip, htons(port), id, value);
    } else {
        peer->get_handler()->send_nat_connect_request(ip, htons(port), id, value);
    }
    return true;
}

void emule_udp_environment_imp::on_nat_connect(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) {}

kademlia_uint128 emule_udp_environment_imp::local_user_hash() {
    kademlia_uint128 hash;
    // While no user hash is set, the default-constructed value is returned.
    if (const auto bytes = get_user_hash()) hash.assign(bytes->data(), bytes->size());
    return hash;
}

void emule_udp_environment_imp::send(std::uint32_t ip, std::uint16_t port, std::string_view bytes) {
    if (kademlia* node = kademlia::existing()) node->send_to(ip, port, bytes);
}

// A 32-bit millisecond count that wraps after about 49.7 days, so intervals need unsigned
// subtraction: 5 - 0xFFFFFFFB gives 10.
std::uint32_t emule_udp_environment_imp::now() { return GetTickCount(); }

// ---------------------------------------------------------------------------
// peer_view

std::uint8_t emule_udp_environment_imp::peer_view::udp_version() const {
    return static_cast<std::uint8_t>(peer->get_udp_version());
}

// Gives a default-constructed hash when the peer has no task, or when its task has no file
// information, as before the first start.
kademlia_uint128 emule_udp_environment_imp::peer_view::task_hash() const {
    emule_task* task = peer->get_task();
    task_file_info* info = task != nullptr ? task->get_file_info() : nullptr;
    return info != nullptr ? info->get_file_hash() : kademlia_uint128();
}

bool emule_udp_environment_imp::peer_view::has_download_pipe() const { return peer->get_download_pipe() != nullptr; }

// Stays empty when the peer has no task or the task is no emule_p2p_file, so an empty result does
// not mean a file without parts.
std::vector<bool> emule_udp_environment_imp::peer_view::own_parts() const {
    std::vector<bool> parts;
    emule_task* task = peer->get_task();
    if (emule_p2p_file* file = task != nullptr ? peer_task_face().file_of(task) : nullptr) file->get_part_status(parts);
    return parts;
}

// The part map is kept by the download pipe; without one the parts are dropped.
void emule_udp_environment_imp::peer_view::set_peer_parts(const std::vector<bool>& parts) {
    if (peer->get_download_pipe() != nullptr) peer_pipe_face().set_peer_parts(peer->get_download_pipe(), parts);
}

void emule_udp_environment_imp::peer_view::set_queue_rank(std::uint16_t rank) { peer->set_queue_rank(rank); }

bool emule_udp_environment_imp::peer_view::requires_obfuscation() const { return peer->requires_obfuscation(); }

std::uint32_t emule_udp_environment_imp::peer_view::ip() const { return peer->get_ip(); }

std::uint16_t emule_udp_environment_imp::peer_view::udp_port() const { return peer->get_udp_port(); }
