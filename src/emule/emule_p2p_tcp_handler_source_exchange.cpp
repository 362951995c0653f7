// emule_p2p_tcp_handler, the source-exchange family (0xC5 0x81, 0x82)
// and the relay records that answers make.

#include "emule/emule_p2p_tcp_handler.h"

#include <string>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_link_error.h"
#include "emule/emule_list_codec.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler_opcodes.h"
#include "emule/emule_package.h"
#include "emule/emule_tag_list.h"
#include "emule/nat_relay_table.h"
#include "runtime/setting_accessors.h"

namespace {

// The source type of sources found through source exchange.
constexpr std::uint32_t source_type_exchange = 2;

// The hello tag 0xFA bits 12-15.
std::uint32_t source_exchange_version(const emule_p2p_peer* peer) {
    return peer != nullptr ? (peer->get_tag_u32(emule_p2p_peer::tag_misc_options_1) >> 12) & 0x0F : 0;
}

// Tag 0xEE with the NAT-traversal mark; without the tag, an eMule client.
bool supports_nat_traversal(const emule_p2p_peer& peer) {
    const emule_tag* tag = peer.get_tags().find(emule_p2p_peer::tag_nat_traversal);
    if (tag == nullptr) return peer.has_emule_user_hash();
    return tag->is_integer() && tag->get_integer() == emule_p2p_tcp_handler::nat_traversal_mark;
}

// An entry names the peer when it carries the peer's user hash, or the
// peer's client id (or, for a high id, its address) with its TCP port.
bool names_peer(const source_list_entry& source, const emule_p2p_peer& peer) {
    if (!peer.get_user_hash().is_zero() && source.user_hash == peer.get_user_hash()) return true;
    if (source.tcp_port != peer.get_port()) return false;
    if (source.client_id != 0 && source.client_id == peer.get_client_id()) return true;
    return source.client_id >= emule_p2p_peer::low_id_limit && source.client_id == peer.get_ip();
}

}  // namespace

void emule_p2p_tcp_handler::on_request_sources(emule_package& packet) {
    // The answer follows whatever the check gave.
    check_file_hash(packet.read_hash());
    if (is_source_exchange_enable()) send_answer_sources();
}

void emule_p2p_tcp_handler::on_answer_sources(emule_package& packet) {
    const kademlia_uint128 file_hash = packet.read_hash();
    if (packet.failed() || !check_file_hash(file_hash)) return;
    std::vector<source_list_entry> sources;
    if (!read_source_list(packet, source_exchange_version(_peer), sources)) {
        listener().on_error(_peer, link_error_source_exchange, link_text_source_exchange);
        return;
    }
    // The answering peer relays for the low-id clients it names, when it
    // can traverse NATs and is known by its user hash.
    const bool relay = _peer != nullptr && !_peer->get_user_hash().is_zero() && supports_nat_traversal(*_peer);
    const std::string hash_text = file_hash.to_string();
    for (const source_list_entry& source : sources) {
        const std::string user_hash = source.user_hash.is_zero() ? std::string() : source.user_hash.to_string();
        listener().on_source_found(hash_text, source_type_exchange, source.client_id, source.tcp_port, source.server_ip,
                                   source.server_port, user_hash, source.crypt_options, 0, 0, 0, std::string(),
                                   std::string(), 0);
        if (relay && source.client_id < emule_p2p_peer::low_id_limit) record_relay(source.user_hash);
    }
}

void emule_p2p_tcp_handler::send_request_sources() {
    emule_package packet(op_request_sources, protocol_emule);
    if (write_file_hash(packet)) send_packet(packet);
}

void emule_p2p_tcp_handler::send_answer_sources() {
    emule_p2p_file* task_file = file();
    if (task_file == nullptr) return;
    std::vector<source_list_entry> sources;
    task_file->get_exchange_sources(sources);
    // The asking peer is a source of the task too: it is never named to
    // itself.
    if (_peer != nullptr) {
        const emule_p2p_peer& asker = *_peer;
        std::erase_if(sources, [&asker](const source_list_entry& source) { return names_peer(source, asker); });
    }
    if (sources.size() > max_exchange_sources) sources.resize(max_exchange_sources);
    for (source_list_entry& source : sources) source.crypt_options = 0;
    emule_package packet(op_answer_sources, protocol_emule);
    packet.write_hash(task_file->get_file_hash());
    write_source_list(packet, source_exchange_version(_peer), sources);
    send_packet(packet);
}

void emule_p2p_tcp_handler::record_relay(const kademlia_uint128& client) {
    nat_relay_table* table = relay_table();
    if (table == nullptr || _peer == nullptr) return;
    const kademlia_uint128& relay_hash = _peer->get_user_hash();
    // A peer whose hello named another user hash leaves its old records.
    if (!_relay_hash.is_zero() && !(_relay_hash == relay_hash)) forget_relay();
    nat_relay_record record;
    record.user_hash = relay_hash;
    record.ip = _peer->get_ip();
    record.udp_port = peer_udp_port();
    if (table->add(client, record)) _relay_hash = relay_hash;
}

void emule_p2p_tcp_handler::forget_relay() {
    if (_relay_hash.is_zero()) return;
    if (nat_relay_table* table = relay_table()) table->remove_relay(_relay_hash);
    _relay_hash = kademlia_uint128();
}

nat_relay_table* emule_p2p_tcp_handler::relay_table() const {
    return _environment != nullptr ? _environment->get_relay_table() : nullptr;
}
