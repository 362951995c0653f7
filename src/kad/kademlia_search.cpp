#include "kad/kademlia_search.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "kad/kademlia_id.h"
#include "kad/kademlia_keyword.h"
#include "kad/kademlia_listener.h"
#include "kad/kademlia_packet.h"
#include "platform/win32/clock.h"
#include "runtime/setting_accessors.h"

namespace {

constexpr std::uint8_t tag_name = 0x01;
constexpr std::uint8_t tag_size = 0x02;
constexpr std::uint8_t tag_encryption = 0xF3;
constexpr std::uint8_t tag_buddy_hash = 0xF8;
constexpr std::uint8_t tag_buddy_port = 0xFA;
constexpr std::uint8_t tag_buddy_ip = 0xFB;
constexpr std::uint8_t tag_source_port = 0xFD;
constexpr std::uint8_t tag_source_type = 0xFF;
constexpr std::uint32_t high_id = 0x1000000;

// The search network of the Kad node itself.
class node_network : public kademlia_search_network {
public:
    kademlia_routing_table& routing_table() override { return kademlia::instance()->routing_table(); }
    void send_closest_request(const kademlia_node& contact, std::uint8_t type,
                              const kademlia_uint128& target) override {
        kademlia::instance()->send_closest_request(contact, type, target);
    }
    void send_keyword_search(const kademlia_node& contact, const kademlia_uint128& keyword) override {
        kademlia::instance()->send_keyword_search(contact, keyword);
    }
    void send_source_search(const kademlia_node& contact, const kademlia_uint128& file_hash,
                            std::uint64_t size) override {
        kademlia::instance()->send_source_search(contact, file_hash, size);
    }
    void send_publish_source(const kademlia_node& contact, const kademlia_uint128& file_hash,
                             const kademlia_uint128& user_hash, const emule_tag_list& tags) override {
        kademlia::instance()->send_publish_source(contact, file_hash, user_hash, tags);
    }
    // The client id of an address a.b.c.d is a + b<<8 + c<<16 + d<<24: the
    // address in network order.
    kademlia_publish_identity publish_identity() override {
        const kademlia_node& own = kademlia::instance()->routing_table().own_contact();
        kademlia_publish_identity self;
        if (const auto hash = get_user_hash()) self.user_hash.assign(hash->data(), hash->size());
        const std::uint32_t ip = own.get_ip();
        self.client_id = htonl(ip);
        self.tcp_port = own.get_tcp_port();
        self.obfuscation = is_obfuscation_enable() ? 1 : 0;
        return self;
    }
};

node_network& default_network() {
    static node_network network;
    return network;
}

std::string upper_hex(const kademlia_uint128& id) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < kademlia_uint128::size; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", id.data()[i]);
        out += digits;
    }
    return out;
}

std::uint32_t elapsed(std::uint32_t now, std::uint32_t then) { return now - then; }

}  // namespace

// ---------------------------------------------------------------------------
// search_imp

search_imp::search_imp(kademlia_search_network& network, const kademlia_uint128& target, std::int32_t kind,
                       std::vector<std::string> words, std::uint64_t file_size, bool also_sources)
    : _network(network),
      _target(target),
      _kind(kind),
      _lifetime(kind == kind_keyword ? 90000 : 40000),
      _alpha(kind == kind_keyword ? 9 : 3),
      _words(std::move(words)),
      _file_size(file_size),
      _also_sources(also_sources) {}

kademlia_uint128 search_imp::distance_of(const kademlia_uint128& id) const {
    return kademlia_get_distance(id, _target);
}

void search_imp::release(const kademlia_node& contact) {
    _network.routing_table().release_search_use(contact.get_id());
}

void search_imp::clear_to_ask() {
    for (const auto& [distance, contact] : _to_ask) release(contact);
    _to_ask.clear();
}

bool search_imp::start() {
    const std::vector<kademlia_node> nearest = _network.routing_table().closest(_target, start_contacts);
    if (nearest.empty()) return false;
    for (const kademlia_node& contact : nearest) {
        if (!_to_ask.emplace(distance_of(contact.get_id()), contact).second) continue;
        _network.routing_table().add_search_use(contact.get_id());
    }
    _last = GetTickCount();
    send_next();
    _state = state_running;
    return true;
}

bool search_imp::stop() {
    clear_to_ask();
    for (const auto& [distance, contact] : _asked) release(contact);
    _asked.clear();
    _state = state_done;
    return true;
}

void search_imp::destroy() {
    stop();
    delete this;
}

void search_imp::send_next() {
    if (_state == state_done || _in_flight > 0) return;
    std::uint32_t sent = 0;
    while (sent < _alpha && !_to_ask.empty()) {
        auto node = _to_ask.extract(_to_ask.begin());
        const kademlia_node contact = node.mapped();
        _asked.insert(std::move(node));
        send_request(contact);
        ++sent;
    }
    _in_flight += static_cast<std::int32_t>(sent);
}

void search_imp::send_request(const kademlia_node& contact) {
    const std::uint8_t type = _kind == kind_keyword  ? kad_packet::type_keyword
                              : _kind == kind_source ? kad_packet::type_source
                                                     : kad_packet::type_node_lookup;
    _network.send_closest_request(contact, type, _target);
    _last = GetTickCount();
}

void search_imp::on_contacts(const std::vector<kademlia_node>& contacts, const kademlia_node& sender) {
    if (_state != state_running) return;
    kademlia_routing_table& table = _network.routing_table();
    for (const kademlia_node& contact : contacts) {
        if (contact.get_id().is_zero()) continue;
        if (contact.get_id() == _target) clear_to_ask();
        // This node itself (an own-id lookup finds it) is never asked.
        if (contact.get_id() == table.own_id()) continue;
        const kademlia_uint128 distance = distance_of(contact.get_id());
        if (_to_ask.count(distance) != 0 || _asked.count(distance) != 0) continue;
        if (_asked.size() > asked_cut) {
            const kademlia_uint128& cut = std::next(_asked.begin(), asked_cut)->first;
            if (cut < distance) continue;
        }
        if (_to_ask.size() >= max_to_ask) {
            const auto farthest = std::prev(_to_ask.end());
            if (farthest->first < distance) continue;
            release(farthest->second);
            _to_ask.erase(farthest);
        }
        if (table.add_search_use(contact.get_id())) {
            _to_ask.emplace(distance, *table.find(contact.get_id()));
        } else {
            _to_ask.emplace(distance, contact);
        }
    }
    const std::int32_t before = _in_flight--;
    if (before == 1 && !_to_ask.empty()) send_next();
    on_answered(asked_at(sender));
}

kademlia_node search_imp::asked_at(const kademlia_node& sender) const {
    for (const auto& [distance, contact] : _asked) {
        if (contact.get_ip() == sender.get_ip() && contact.get_udp_port() == sender.get_udp_port()) return contact;
    }
    return sender;
}

void search_imp::on_answered(const kademlia_node& sender) {
    _last = GetTickCount();
    if (_kind == kind_keyword) {
        _network.send_keyword_search(sender, _target);
    } else if (_kind == kind_source) {
        if (_also_sources) _network.send_source_search(sender, _target, _file_size);
        const kademlia_publish_identity self = _network.publish_identity();
        const emule_tag_list tags = source_tags(self, _file_size);
        if (!tags.empty()) _network.send_publish_source(sender, _target, self.user_hash, tags);
    }
}

void search_imp::on_result(const kademlia_uint128& answer_id, const emule_tag_list& tags) {
    if (_state != state_running || (_kind != kind_keyword && _kind != kind_source)) return;
    if (_results >= max_results) return;
    _last = GetTickCount();
    const auto asked = static_cast<std::uint32_t>(_asked.size());
    if (_kind == kind_source) {
        ++_results;
        kademlia_event_publisher::instance()->on_source_results(answer_id.to_string(), _target, tags, asked);
        return;
    }
    const emule_tag* name = tags.find(tag_name);
    if (name == nullptr || !name->is_string()) return;
    const std::string lower = kad_lower_case(name->get_string());
    for (const std::string& word : _words) {
        if (lower.find(word) == std::string::npos) return;
    }
    ++_results;
    kademlia_event_publisher::instance()->on_keyword_results(answer_id.to_string(), _target, tags, asked);
}

void search_imp::on_tick(std::uint32_t now) {
    if (_state != state_running || elapsed(now, _last) <= retry_quiet) return;
    if (!_to_ask.empty()) {
        _in_flight = 0;
        send_next();
    } else if (elapsed(now, _last) > _lifetime) {
        _state = state_done;
    }
}

// Tags in ascending order of their names (the list keeps that order), each
// written in the long form by the packet writer.
emule_tag_list search_imp::source_tags(const kademlia_publish_identity& self, std::uint64_t size) {
    emule_tag_list tags(emule_tag_list::count_u8);
    const bool large = size > large_file;
    const emule_tag size_tag =
        large ? emule_tag::make_u64(tag_size, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size >> 32))
              : emule_tag::make_u32(tag_size, static_cast<std::uint32_t>(size));
    if (self.client_id >= high_id) {
        tags.set(size_tag);
        tags.set(emule_tag::make_u8(tag_source_type, large ? 4 : 1));
        tags.set(emule_tag::make_u16(tag_source_port, self.tcp_port));
    } else {
        if (self.buddy_ip == 0) return tags;
        tags.set(emule_tag::make_u8(tag_source_type, large ? 5 : 3));
        tags.set(size_tag);
        tags.set(emule_tag::make_u32(tag_buddy_ip, self.buddy_ip));
        tags.set(emule_tag::make_u16(tag_buddy_port, self.buddy_udp_port));
        tags.set(emule_tag::make_string(tag_buddy_hash, upper_hex(self.buddy_id)));
        tags.set(emule_tag::make_u16(tag_source_port, 0xFFFF));
    }
    tags.set(emule_tag::make_u8(tag_encryption, self.obfuscation & 7));
    return tags;
}

// ---------------------------------------------------------------------------
// kademlia_search_manager

// The node forgets a manager that goes before it.
kademlia_search_manager::~kademlia_search_manager() {
    stop_all();
    if (kademlia* node = kademlia::existing(); node != nullptr && node->search_face() == this) {
        node->set_search_face(nullptr);
    }
}

kademlia_search_network& kademlia_search_manager::network() {
    return _network_ptr != nullptr ? *_network_ptr : default_network();
}

bool kademlia_search_manager::add(std::unique_ptr<kademlia_search>& search) {
    if (search == nullptr || find(search->get_target()) != nullptr || !search->start()) return false;
    _searches.push_back(std::move(search));
    return true;
}

kademlia_search* kademlia_search_manager::find(const kademlia_uint128& target) {
    for (const auto& search : _searches) {
        if (!search->is_done() && search->get_target() == target) return search.get();
    }
    return nullptr;
}

bool kademlia_search_manager::start_search(const kademlia_uint128& target, std::int32_t kind,
                                           std::vector<std::string> words, std::uint64_t size, bool also_sources) {
    std::unique_ptr<kademlia_search> search =
        std::make_unique<search_imp>(network(), target, kind, std::move(words), size, also_sources);
    if (add(search)) return true;
    search->stop();  // a refused search lets go of the contacts it took
    return false;
}

bool kademlia_search_manager::find_node(const kademlia_uint128& target, bool own_lookup) {
    return start_search(target, own_lookup ? search_imp::kind_own_node : search_imp::kind_node);
}

bool kademlia_search_manager::find_keyword(const kademlia_uint128& keyword, const std::string& text) {
    return start_search(keyword, search_imp::kind_keyword, split_search_words(text));
}

bool kademlia_search_manager::announce_peer(const kademlia_uint128& file_hash, std::uint32_t size_low,
                                            std::uint32_t size_high, bool also_sources) {
    const std::uint64_t size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    return start_search(file_hash, search_imp::kind_source, {}, size, also_sources);
}

bool kademlia_search_manager::stop_search(const kademlia_uint128& target) {
    kademlia_search* search = find(target);
    return search != nullptr && search->stop();
}

void kademlia_search_manager::deliver_contacts(const kademlia_uint128& target,
                                               const std::vector<kademlia_node>& contacts,
                                               const kademlia_node& sender) {
    if (kademlia_search* search = find(target)) search->on_contacts(contacts, sender);
}

void kademlia_search_manager::deliver_result(const kademlia_uint128& target, const kademlia_uint128& answer_id,
                                             const emule_tag_list& tags) {
    if (kademlia_search* search = find(target)) search->on_result(answer_id, tags);
}

void kademlia_search_manager::tick(std::uint32_t now) {
    // A search done before this tick goes; one that ends during it goes at
    // the next.
    std::erase_if(_searches, [](const auto& search) { return search->is_done(); });
    for (const auto& search : _searches) search->on_tick(now);
}

void kademlia_search_manager::stop_all() {
    for (const auto& search : _searches) search->stop();
    _searches.clear();
}
