/*
 * Finds peers across the tasks and passes a peer that one task can spare to others. It keeps two
 * tables keyed or filled by raw peer pointers, the waiting sets per mode and the other files each
 * peer offers; both must be cleared through forget_peer before a peer dies. The lookups over tasks
 * hold no index: they collect the peers of all listed tasks through the ops and scan them on each
 * call. Without ops or a task list they find nothing.
 */
#include "task/emule_peer_registry.h"

#include <algorithm>

#include "emule/emule.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "emule/emule_server_link_state.h"
#include "emule/emule_servers_list.h"
#include "task/emule_connection_manager.h"
#include "task/emule_task.h"
#include "task/emule_task_list.h"

namespace {

// Hello tags the registry reads.
constexpr std::uint8_t tag_buddy_id = 0xF7;

// A missing tag and a tag of another type both read as an empty string.
std::string string_tag(const emule_p2p_peer* peer, std::uint8_t name) {
    const emule_tag* tag = peer->get_tags().find(name);
    return tag != nullptr && tag->is_string() ? tag->get_string() : std::string();
}

// Keeps the low 16 bits of the value; a missing or non-integer tag gives 0.
std::uint16_t u16_tag(const emule_p2p_peer* peer, std::uint8_t name) {
    const emule_tag* tag = peer->get_tags().find(name);
    return tag != nullptr && tag->is_integer() ? static_cast<std::uint16_t>(tag->get_integer()) : 0;
}

// An all-zero hash means the hash is not known yet, so it becomes empty text and not sixteen zero
// bytes that would look like a real one.
std::string user_hash_text(const emule_p2p_peer* peer) {
    return peer->get_user_hash().is_zero() ? std::string() : peer->get_user_hash().to_string();
}

}  // namespace

// The port is widened before the shift, since shifting a 32-bit value by 32 is undefined. Example:
// client id 0x01020304 and port 4662 (0x1236) give 0x0000123601020304.
std::uint64_t emule_peer_registry::address_key(std::uint32_t client_id, std::uint16_t port) {
    return static_cast<std::uint64_t>(client_id) | (static_cast<std::uint64_t>(port) << 32);
}

std::uint64_t emule_peer_registry::address_key(const emule_p2p_peer* peer) {
    return address_key(peer->get_client_id(), peer->get_port());
}

// The key above becomes the bytes 04 03 02 01 36 12 00 00, followed by eight zero bytes. Shifting
// byte by byte makes the result independent of the machine's byte order.
std::string emule_peer_registry::address_key16(std::uint64_t key) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((key >> (8 * i)) & 0xFF);
    return bytes;
}

// The result changes once the peer's user hash becomes known; from then on a search by its address
// key no longer matches it.
std::string emule_peer_registry::list_key(const emule_p2p_peer* peer) {
    if (!peer->get_user_hash().is_zero()) return peer->get_user_hash().to_string();
    return address_key16(address_key(peer));
}

// ---------------------------------------------------------------------------
// Waiting peers

void emule_peer_registry::add_peer(emule_p2p_peer* peer, std::uint8_t mode) {
    if (peer == nullptr) return;
    // The set for a mode is created on first use. The mode is not checked: a peer stored under a
    // value outside waiting_mode counts as waiting, but find_waiting_peer will not match it.
    std::vector<emule_p2p_peer*>& peers = _waiting[mode];
    // Duplicates are prevented within one mode only; the same peer may wait in several.
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
}

// Compares pointer values only and does not look inside the peer, so it also works while the peer
// is being destroyed.
void emule_peer_registry::remove_peer(emule_p2p_peer* peer) {
    for (auto& [mode, peers] : _waiting) peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
    _other_sources.erase(peer);
}

bool emule_peer_registry::is_waiting(emule_p2p_peer* peer) const {
    for (const auto& [mode, peers] : _waiting) {
        if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return true;
    }
    return false;
}

emule_p2p_peer* emule_peer_registry::find_waiting_peer(emule_p2p_peer* peer) {
    if (peer == nullptr) return nullptr;
    for (const auto& [mode, peers] : _waiting) {
        for (emule_p2p_peer* waiting : peers) {
            // The new peer may itself be in a waiting set and would otherwise match its own data.
            if (waiting == peer) continue;
            bool match = false;
            switch (mode) {
            case mode_server_callback:
                // Server address and port come from the ops, so without ops this mode matches
                // nothing, while the other two read the peers directly.
                match = _ops != nullptr && waiting->get_client_id() == peer->get_client_id() &&
                        _ops->get_server_ip(waiting) == _ops->get_server_ip(peer) &&
                        _ops->get_server_port(waiting) == _ops->get_server_port(peer);
                break;
            case mode_kad_callback:
                match = waiting->get_client_id() == peer->get_client_id() &&
                        string_tag(waiting, tag_buddy_id) == string_tag(peer, tag_buddy_id) &&
                        waiting->get_tag_u32(emule_p2p_peer::tag_buddy_ip) ==
                            peer->get_tag_u32(emule_p2p_peer::tag_buddy_ip);
                break;
            case mode_relay_callback:
                // Two peers whose hashes are still unknown would compare equal, hence the test for
                // zero first.
                match = !peer->get_user_hash().is_zero() && waiting->get_user_hash() == peer->get_user_hash();
                break;
            default:
                break;
            }
            if (match) return waiting;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Lookups over the tasks

std::vector<emule_p2p_peer*> emule_peer_registry::all_task_peers() {
    std::vector<emule_p2p_peer*> all;
    emule_task_list* list = emule_task_list::existing();
    if (_ops == nullptr || list == nullptr) return all;
    std::vector<emule_p2p_peer*> peers;
    for (const auto& [hash, task] : list->tasks()) {
        // The buffer is reused between tasks; clearing it keeps one task's peers from being added
        // again with the next.
        peers.clear();
        _ops->get_task_peers(task, peers);
        all.insert(all.end(), peers.begin(), peers.end());
    }
    return all;
}

// Compares against list_key, so despite the name it also finds a peer without a hash by its
// 16-byte address key.
emule_p2p_peer* emule_peer_registry::find_peer_by_user_hash(const std::string& key16) {
    if (key16.empty()) return nullptr;
    for (emule_p2p_peer* peer : all_task_peers()) {
        if (list_key(peer) == key16) return peer;
    }
    return nullptr;
}

emule_p2p_peer* emule_peer_registry::find_peer_by_client_id(std::uint32_t client_id) {
    for (emule_p2p_peer* peer : all_task_peers()) {
        if (peer->get_client_id() == client_id) return peer;
    }
    return nullptr;
}

emule_p2p_peer* emule_peer_registry::find_peer(std::uint64_t key, const std::string& user_hash,
                                               std::uint32_t client_id) {
    emule_p2p_peer* found = find_peer_by_user_hash(user_hash.empty() ? address_key16(key) : user_hash);
    // A low id is handed out by a server and is unique only there, so the search by id alone is
    // limited to high ids, which stand for an IPv4 address.
    if (found == nullptr && client_id >= emule_p2p_peer::low_id_limit) found = find_peer_by_client_id(client_id);
    return found;
}

emule_p2p_peer* emule_peer_registry::find_peer_by_udp_endpoint(std::uint32_t ip, std::uint16_t port) {
    for (emule_p2p_peer* peer : all_task_peers()) {
        if (peer->get_ip() != ip) continue;
        // One tag packs both ports: 0x12401236 matches port 4662 from the low half and port 4672
        // from the high half.
        const std::uint32_t ports = peer->get_tag_u32(emule_p2p_peer::tag_udp_ports);
        if ((ports & 0xFFFF) == port || (ports >> 16) == port) return peer;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// A4AF

void emule_peer_registry::record_other_source(emule_p2p_peer* peer, const std::string& file_hash) {
    // Checked before the map is touched, so a rejected call leaves no empty entry behind.
    if (peer == nullptr || file_hash.size() != 16) return;
    std::vector<std::string>& hashes = _other_sources[peer];
    if (std::find(hashes.begin(), hashes.end(), file_hash) == hashes.end()) hashes.push_back(file_hash);
}

std::vector<std::string> emule_peer_registry::get_other_sources(emule_p2p_peer* peer) const {
    // Uses find, as operator[] would add an entry for every peer asked about and is not available
    // in a const method.
    const auto at = _other_sources.find(peer);
    return at == _other_sources.end() ? std::vector<std::string>() : at->second;
}

// Works in three steps: copy all that describes the peer, look for tasks that qualify, then
// announce the peer to each as a new source. The peer itself is not moved; the receiving side gets
// only values.
bool emule_peer_registry::offer_to_other_tasks(emule_p2p_peer* peer, const std::string& file_hash) {
    if (peer == nullptr || _ops == nullptr) return false;
    const auto entry = _other_sources.find(peer);
    if (entry == _other_sources.end()) return false;
    emule_task_list* list = emule_task_list::existing();
    if (list == nullptr) return false;

    // Copied: dropping the peer below erases the entry.
    const std::vector<std::string> hashes = entry->second;
    emule_task* own_task = _ops->get_task(peer);
    kademlia_uint128 own_hash;
    own_hash.assign_string(file_hash);

    // The details are read before the drop: the peer may be gone after it.
    const std::uint32_t source_type = _ops->get_source_type(peer);
    const std::uint32_t client_id = peer->get_client_id();
    const std::uint16_t port = peer->get_port();
    const std::uint32_t server_ip = _ops->get_server_ip(peer);
    const std::uint16_t server_port = _ops->get_server_port(peer);
    const std::string user_hash = user_hash_text(peer);
    // Passes on bit 7 alone, as 0 or 1: 0x80 gives 1, 0x7F gives 0.
    const std::uint8_t crypt = (peer->get_tag_u32(emule_p2p_peer::tag_misc_options_2) >> 7) & 1;
    const auto kad_port = static_cast<std::uint16_t>(peer->get_tag_u32(emule_p2p_peer::tag_udp_ports) >> 16);
    const std::uint32_t buddy_ip = peer->get_tag_u32(emule_p2p_peer::tag_buddy_ip);
    const std::uint16_t buddy_port = u16_tag(peer, emule_p2p_peer::tag_buddy_port);
    const std::string buddy_id = string_tag(peer, tag_buddy_id);
    const std::string transfer_peer_id = peer->get_transfer_peer_id();

    bool taken = false;
    for (const std::string& hash_text : hashes) {
        kademlia_uint128 hash;
        hash.assign_string(hash_text);
        // The file the peer is being released from must not get it straight back.
        if (hash == own_hash) continue;
        emule_task* task = list->find_task(hash);
        if (task == nullptr || task == own_task || task->get_kind() != emule_task::kind_download ||
            task->is_stopping() || task->get_state() != emule_task::state_running)
            continue;
        emule_p2p_listener* publisher = _ops->get_task_publisher(task);
        if (publisher == nullptr) continue;
        // The drop waits for the first task that qualifies, so with no taker the peer stays where
        // it is and its entry is kept. It runs once, however many tasks follow.
        if (!taken) {
            taken = true;
            _other_sources.erase(peer);
            if (own_task != nullptr) {
                // From here on the peer may no longer exist, so the code below uses only the
                // copied values.
                if (emule_p2p_listener* own = _ops->get_task_publisher(own_task)) own->on_peer_removed(peer);
            }
        }
        publisher->on_source_found(hash_text, source_type, client_id, port, server_ip, server_port, user_hash, crypt,
                                   kad_port, buddy_ip, buddy_port, buddy_id, transfer_peer_id, 0);
    }
    return taken;
}

// ---------------------------------------------------------------------------
// Environment

const emule_p2p_peer* emule_peer_registry::get_local_peer() {
    if (_local_peer != nullptr) return _local_peer;
    emule* lifecycle = emule::existing();
    return lifecycle != nullptr ? lifecycle->get_local_peer() : nullptr;
}

bool emule_peer_registry::get_logged_on_server(std::uint32_t& ip, std::uint16_t& port) {
    // Both outputs are written even if the method then returns false; in that case the address is
    // 0.
    ip = _server_ip;
    port = _server_port;
    if (_server_ip != 0) return true;
    // Else the server the link is logged in to.
    emule_server_link_state& link = server_link_state();
    const std::uint32_t key = link.attached_server();
    if (link.connection_state() != emule_server_link_state::connected || key == 0) return false;
    std::uint16_t listed_port = 0;
    // The link supplies only the address, so the port is looked up in the server list. A server
    // not listed there counts as not logged on, and the outputs are not half updated.
    if (!emule_servers_list::instance().port_of(key, listed_port)) return false;
    ip = key;
    port = listed_port;
    return true;
}

void emule_peer_registry::on_handler_gone(emule_p2p_tcp_handler* handler) {
    if (handler != nullptr && handler->peer() != nullptr) forget_peer(handler->peer());
}

void emule_peer_registry::connect_callback_peer(std::uint32_t ip, std::uint16_t port) {
    emule_connection_manager* manager = emule_connection_manager::existing();
    if (manager == nullptr) return;
    outgoing_peer_request request;
    // For a high id peer the client id is its IPv4 address, so the address can be used directly.
    request.client_id = ip;
    request.port = port;
    manager->connect_peer(request);
}

// Clears the registry's own tables first, then tells the connection manager if there is one; a
// missing manager is not created just for this.
void emule_peer_registry::forget_peer(emule_p2p_peer* peer) {
    remove_peer(peer);
    if (emule_connection_manager* manager = emule_connection_manager::existing()) manager->forget_peer(peer);
}
