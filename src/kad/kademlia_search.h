// Kad searches: every Kad operation that goes out into the network is an
// iterative search toward a 128-bit target. A search asks the contacts
// nearest the target for contacts still nearer (alpha requests at a time),
// and asks each contact that answers for what the search looks for:
// nothing (node lookups), a keyword's files (keyword searches) or a file's
// sources, to which it also publishes the local client (source searches).
//
// kademlia_search_manager runs the searches; the Kad node hands it the
// answers that match requests it sent and ticks it once a second.
//
// Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_tag_list.h"
#include "kad/kademlia.h"
#include "kad/kademlia_node.h"
#include "kad/kademlia_routing_table.h"
#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"

// What the local client publishes of itself as a source.
struct kademlia_publish_identity {
    kademlia_uint128 user_hash;
    // The local client id: 0x1000000 and above is a high id.
    std::uint32_t client_id = 0;
    std::uint16_t tcp_port = 0;
    // The Kad buddy of a low-id client (IPv4 in host order; 0: none).
    std::uint32_t buddy_ip = 0;
    std::uint16_t buddy_udp_port = 0;
    kademlia_uint128 buddy_id;
    // Bit 0 supports obfuscation, bit 1 requests it, bit 2 requires it.
    std::uint8_t obfuscation = 0;
};

// What a search needs of the Kad node: its routing table, the requests it
// sends (recorded there so that their answers are taken) and the local
// client's identity.
class kademlia_search_network {
public:
    virtual ~kademlia_search_network() = default;
    virtual kademlia_routing_table& routing_table() = 0;
    virtual void send_closest_request(const kademlia_node& contact, std::uint8_t type,
                                      const kademlia_uint128& target) = 0;
    virtual void send_keyword_search(const kademlia_node& contact, const kademlia_uint128& keyword) = 0;
    virtual void send_source_search(const kademlia_node& contact, const kademlia_uint128& file_hash,
                                    std::uint64_t size) = 0;
    virtual void send_publish_source(const kademlia_node& contact, const kademlia_uint128& file_hash,
                                     const kademlia_uint128& user_hash, const emule_tag_list& tags) = 0;
    virtual kademlia_publish_identity publish_identity() = 0;
};

class kademlia_search {
public:
    static constexpr std::int32_t state_new = 0;
    static constexpr std::int32_t state_running = 1;
    static constexpr std::int32_t state_done = 2;

    static constexpr std::int32_t kind_node = 0;
    static constexpr std::int32_t kind_own_node = 1;
    static constexpr std::int32_t kind_keyword = 2;
    static constexpr std::int32_t kind_source = 4;

    // Contacts taken from the routing table at start.
    static constexpr std::size_t start_contacts = 50;
    // Once more than this many contacts were asked, a contact farther than
    // the next nearest asked one is not taken.
    static constexpr std::size_t asked_cut = 40;
    // Contacts waiting to be asked at most (the farthest go first): a
    // stream of answers cannot grow a search without bound.
    static constexpr std::size_t max_to_ask = 200;
    // Results handed on per search at most.
    static constexpr std::size_t max_results = 500;
    // Quiet time after which waiting contacts are asked anyway.
    static constexpr std::uint32_t retry_quiet = 1000;
    // A file is large above this size (its size tag is 64-bit).
    static constexpr std::uint64_t large_file = 0xFFB4F000ull;

    virtual ~kademlia_search() = default;

    virtual const kademlia_uint128& get_target() const = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void on_contacts(const std::vector<kademlia_node>& contacts, const kademlia_node& sender) = 0;
    virtual void on_result(const kademlia_uint128& answer_id, const emule_tag_list& tags) = 0;
    virtual void on_tick(std::uint32_t now) = 0;
    virtual bool is_done() const = 0;
    // Stops and deletes a search that no manager holds (the manager owns
    // and deletes the searches it runs).
    virtual void destroy() = 0;
    virtual void send_next() = 0;
    virtual void send_request(const kademlia_node& contact) = 0;
    virtual void on_answered(const kademlia_node& sender) = 0;
};

class search_imp : public kademlia_search {
public:
    // `words`: the search words of a keyword search. `file_size` and
    // `also_sources`: of a source search.
    search_imp(kademlia_search_network& network, const kademlia_uint128& target, std::int32_t kind,
               std::vector<std::string> words = {}, std::uint64_t file_size = 0, bool also_sources = false);

    const kademlia_uint128& get_target() const override { return _target; }
    bool start() override;
    bool stop() override;
    void on_contacts(const std::vector<kademlia_node>& contacts, const kademlia_node& sender) override;
    void on_result(const kademlia_uint128& answer_id, const emule_tag_list& tags) override;
    void on_tick(std::uint32_t now) override;
    bool is_done() const override { return _state == state_done; }
    void destroy() override;
    void send_next() override;
    void send_request(const kademlia_node& contact) override;
    void on_answered(const kademlia_node& sender) override;

    std::int32_t get_kind() const { return _kind; }
    std::int32_t get_state() const { return _state; }
    std::uint32_t get_lifetime() const { return _lifetime; }
    std::uint32_t get_alpha() const { return _alpha; }
    std::int32_t get_in_flight() const { return _in_flight; }
    std::size_t to_ask_count() const { return _to_ask.size(); }
    std::size_t asked_count() const { return _asked.size(); }

    // The publish-source tags of the local client for a file of `size`;
    // empty when nothing may be published (a low id without a buddy).
    static emule_tag_list source_tags(const kademlia_publish_identity& self, std::uint64_t size);

private:
    using contact_set = std::map<kademlia_uint128, kademlia_node>;  // by distance to the target
    kademlia_uint128 distance_of(const kademlia_uint128& id) const;
    void release(const kademlia_node& contact);
    void clear_to_ask();
    // The asked contact at the sender's address (it carries the real id and
    // version), else the sender as given.
    kademlia_node asked_at(const kademlia_node& sender) const;

    kademlia_search_network& _network;
    kademlia_uint128 _target;
    std::uint32_t _last = 0;
    std::int32_t _state = state_new;
    std::int32_t _kind;
    contact_set _to_ask;
    contact_set _asked;
    std::int32_t _in_flight = 0;
    std::uint32_t _lifetime;
    std::uint32_t _alpha;
    std::vector<std::string> _words;
    std::uint64_t _file_size;
    bool _also_sources;
    std::size_t _results = 0;
};

// The running searches (owned), in the order they were added.
class kademlia_search_manager : public kademlia_search_face, public singleton2<kademlia_search_manager> {
public:
    // The network the searches use; until set, they run over the Kad node.
    void set_network(kademlia_search_network* network) { _network_ptr = network; }

    // False (the caller deletes the search) when a search toward the same
    // target runs or the search does not start; else appended.
    bool add(std::unique_ptr<kademlia_search>& search);
    // The first running search toward `target`, or null.
    kademlia_search* find(const kademlia_uint128& target);
    std::size_t size() const { return _searches.size(); }

    bool find_node(const kademlia_uint128& target, bool own_lookup) override;
    bool find_keyword(const kademlia_uint128& keyword, const std::string& text) override;
    bool announce_peer(const kademlia_uint128& file_hash, std::uint32_t size_low, std::uint32_t size_high,
                       bool also_sources) override;
    bool stop_search(const kademlia_uint128& target) override;
    bool is_running(const kademlia_uint128& target) override { return find(target) != nullptr; }
    void deliver_contacts(const kademlia_uint128& target, const std::vector<kademlia_node>& contacts,
                          const kademlia_node& sender) override;
    void deliver_result(const kademlia_uint128& target, const kademlia_uint128& answer_id,
                        const emule_tag_list& tags) override;
    void tick(std::uint32_t now) override;
    void stop_all() override;

private:
    friend class singleton2<kademlia_search_manager>;
    kademlia_search_manager() = default;
    ~kademlia_search_manager() override;
    kademlia_search_network& network();
    bool start_search(const kademlia_uint128& target, std::int32_t kind, std::vector<std::string> words = {},
                      std::uint64_t size = 0, bool also_sources = false);

    kademlia_search_network* _network_ptr = nullptr;
    std::vector<std::unique_ptr<kademlia_search>> _searches;
};
