/*
 * Stores the peers of a task in one map and owns them through raw pointers. A peer is first stored
 * under its address key if its hash is unknown, and rekey moves it later. As a peer's fields can
 * change while it is stored, the operations that take a peer locate it by pointer through
 * find_entry and do not trust the computed key alone.
 */
#include "task/emule_source_list.h"

#include "emule/emule_peer.h"

std::uint64_t make_address_key(std::uint32_t client_id, std::uint16_t port) {
    return static_cast<std::uint64_t>(client_id) | (static_cast<std::uint64_t>(port) << 32);
}

std::string make_address_key16(std::uint32_t client_id, std::uint16_t port) {
    const std::uint64_t key = make_address_key(client_id, port);
    std::string bytes(16, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((key >> (8 * i)) & 0xFF);
    return bytes;
}

namespace {

std::string address_key16_of(const emule_peer* peer) {
    return make_address_key16(peer->get_client_id(), peer->get_port());
}

}  // namespace

emule_source_list::~emule_source_list() { clear(); }

std::string emule_source_list::key_of(const emule_peer* peer) {
    if (!peer->get_user_hash().is_zero()) return peer->get_user_hash().to_string();
    return address_key16_of(peer);
}

emule_peer* emule_source_list::find(const std::string& key) const {
    auto it = _peers.find(key);
    return it != _peers.end() ? it->second : nullptr;
}

emule_source_list::map_type::iterator emule_source_list::find_entry(const emule_peer* peer) {
    if (peer == nullptr) return _peers.end();
    if (!peer->get_user_hash().is_zero()) {
        auto it = _peers.find(peer->get_user_hash().to_string());
        // The pointer is compared too, because a different peer may hold the key that this one's
        // fields now give.
        if (it != _peers.end() && it->second == peer) return it;
    }
    auto it = _peers.find(address_key16_of(peer));
    if (it != _peers.end() && it->second == peer) return it;
    // Stored under a key that no longer matches its fields.
    for (it = _peers.begin(); it != _peers.end(); ++it)
        if (it->second == peer) return it;
    return _peers.end();
}

bool emule_source_list::contains(const emule_peer* peer) const {
    // The cast only serves to reach the non-const iterator; the search changes nothing.
    return const_cast<emule_source_list*>(this)->find_entry(peer) != _peers.end();
}

void emule_source_list::add(emule_peer* peer) {
    if (peer == nullptr) return;
    // A peer stored before its hash was known stays under its address key here; moving it is left
    // to rekey.
    if (find(address_key16_of(peer)) == peer) return;
    const std::string key = key_of(peer);
    auto it = _peers.find(key);
    if (it != _peers.end()) {
        if (it->second == peer) return;
        // Another peer holds the key: it leaves now and is deleted on a
        // later turn, since it may be inside one of its own callbacks.
        emule_peer* other = it->second;
        _peers.erase(it);
        other->delete_later();
    }
    // A second entry for the same peer would make clear delete it twice.
    if (find_entry(peer) != _peers.end()) return;
    _peers.emplace(key, peer);
}

bool emule_source_list::rekey(emule_peer* peer) {
    if (peer == nullptr || peer->get_user_hash().is_zero()) return false;
    const std::string key = peer->get_user_hash().to_string();
    // The peer already stored under the hash stays, and the caller learns of the clash from the
    // false result.
    if (_peers.count(key) != 0) return false;
    // A peer that the list does not hold is not adopted here.
    auto it = find_entry(peer);
    if (it == _peers.end()) return false;
    _peers.erase(it);
    _peers.emplace(key, peer);
    return true;
}

bool emule_source_list::remove(emule_peer* peer) {
    auto it = find_entry(peer);
    if (it == _peers.end()) return false;
    // Ownership passes to the caller, as clear will no longer reach the peer.
    _peers.erase(it);
    return true;
}

void emule_source_list::clear() {
    map_type peers;
    // The map is emptied before the first delete, so a peer's destructor that calls back into the
    // list finds it empty instead of changing the map being walked.
    peers.swap(_peers);
    for (auto& entry : peers) delete entry.second;
}

void emule_source_list::get_peers(std::vector<emule_peer*>& peers) const {
    peers.clear();
    peers.reserve(_peers.size());
    // The copies let a caller remove peers while looping over them; the list still owns them.
    for (const auto& entry : _peers) peers.push_back(entry.second);
}
