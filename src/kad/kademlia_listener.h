// kademlia_listener: the Kad node's events (slot order 0 to 8), and
// kademlia_event_publisher, which fans them out to every registered
// listener. Kernel thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_tag_list.h"
#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"

class kademlia_listener {
public:
    virtual ~kademlia_listener() = default;
    virtual void on_started() {}
    virtual void on_connected() {}
    virtual void on_stopped() {}
    // A source search's result: source id (16-byte string), file hash, the
    // result's tags, contacts asked so far.
    virtual void on_source_results(const std::string& /*source_id*/, const kademlia_uint128& /*file_hash*/,
                                   const emule_tag_list& /*tags*/, std::uint32_t /*asked*/) {}
    // User hash (16 bytes), sender IPv4 (network order), TCP port, sender
    // UDP port (network order).
    virtual void on_buddy_found(const std::string& /*user_hash*/, std::uint32_t /*ip*/, std::uint16_t /*tcp_port*/,
                                std::uint16_t /*udp_port*/) {}
    // Slot 5: never raised.
    virtual void on_reserved(std::int32_t, std::int32_t, std::int32_t) {}
    virtual void on_keyword_results(const std::string& /*answer_id*/, const kademlia_uint128& /*keyword*/,
                                    const emule_tag_list& /*tags*/, std::uint32_t /*asked*/) {}
    // Contact id (16-byte string), dotted IPv4, UDP port.
    virtual void on_contact_added(const std::string& /*id*/, const std::string& /*ip*/, std::uint16_t /*udp_port*/) {}
    // 99000 a packed packet that does not inflate, 99001 an unknown
    // protocol byte, 99002 a datagram of a bad size.
    virtual void on_error(std::int32_t /*code*/, const std::string& /*text*/) {}
};

class kademlia_event_publisher : public kademlia_listener, public singleton2<kademlia_event_publisher> {
public:
    // Appends; a listener already registered is not added twice.
    void add(kademlia_listener* listener);
    // Clears the entry (the list is compacted after the next event that
    // allows it), so a listener may leave during an event.
    void remove(kademlia_listener* listener);
    std::size_t size() const;

    void on_started() override;
    void on_connected() override;
    void on_stopped() override;
    void on_source_results(const std::string& source_id, const kademlia_uint128& file_hash, const emule_tag_list& tags,
                           std::uint32_t asked) override;
    void on_buddy_found(const std::string& user_hash, std::uint32_t ip, std::uint16_t tcp_port,
                        std::uint16_t udp_port) override;
    void on_keyword_results(const std::string& answer_id, const kademlia_uint128& keyword, const emule_tag_list& tags,
                            std::uint32_t asked) override;
    void on_contact_added(const std::string& id, const std::string& ip, std::uint16_t udp_port) override;
    void on_error(std::int32_t code, const std::string& text) override;

private:
    friend class singleton2<kademlia_event_publisher>;
    kademlia_event_publisher() = default;
    template <typename call>
    void fan_out(call&& each, bool compact);

    std::vector<kademlia_listener*> _listeners;
};
