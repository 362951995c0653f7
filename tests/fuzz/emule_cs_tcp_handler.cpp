// Fuzz target for the server link's packets (emule_cs_tcp_handler) fed
// hostile bytes.
//
// Input: a stream of server frames as they come off the connection. The
// handler's header check decides each frame (protocol 0xE3, 0xC5 or 0xD4,
// a size from 1 to the cap); a refused header ends the input, as it ends
// the connection. Every whole body goes to the handler: found sources,
// callback requests, server lists, search results, messages, the id
// change, packed forms. Nothing may read outside the frame, allocate from
// a count, or let the server list grow past its cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emule/emule_cs_tcp_handler.h"
#include "emule/emule_server_link.h"
#include "emule/emule_servers_list.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class counting_listener : public emule_server_listener {
public:
    std::size_t events = 0;
    void on_found_source(const kademlia_uint128&, std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t,
                         std::uint8_t, const kademlia_uint128&) override {
        ++events;
    }
    void on_search_result(const kademlia_uint128&, const std::string& name, std::uint64_t, std::uint32_t,
                          std::uint16_t) override {
        check(name.size() < 65536);
        ++events;
    }
    void on_message(const std::string&) override { ++events; }
};

class counting_connector : public server_callback_connector {
public:
    std::size_t calls = 0;
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port, std::uint8_t, const std::string& user,
                               std::uint32_t, std::uint16_t) override {
        check(ip != 0 && port != 0 && (user.empty() || user.size() == 16));
        ++calls;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emule_servers_list& list = emule_servers_list::instance();
    // The list is never saved: its folder does not exist.
    list.set_folder("/nonexistent-kp-fuzz/");
    list.clear();
    counting_listener listener;
    counting_connector connector;
    server_listener_list::instance()->add(&listener);
    emule_server::set_callback_connector(&connector);
    {
        emule_cs_tcp_handler handler(*emule_server::instance(), false);
        std::size_t at = 0;
        while (size - at >= emule_cs_tcp_handler::header_length) {
            std::uint32_t body_length = 0;
            if (!handler.parse_header(data + at, emule_cs_tcp_handler::header_length, body_length)) break;
            check(body_length >= 1 && body_length <= emule_cs_tcp_handler::max_server_packet_size);
            if (size - at - emule_cs_tcp_handler::header_length < body_length) break;
            // The body in a buffer of its own size, so that a look past it
            // trips the address sanitizer.
            const std::string body(reinterpret_cast<const char*>(data) + at + emule_cs_tcp_handler::header_length,
                                   body_length);
            handler.on_packet(data + at, emule_cs_tcp_handler::header_length,
                              reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
            at += emule_cs_tcp_handler::header_length + body_length;
        }
        check(list.size() <= emule_cs_tcp_handler::server_list_cap);
        check(connector.calls <= emule_cs_tcp_handler::callbacks_per_window);
    }
    emule_server::set_callback_connector(nullptr);
    server_listener_list::instance()->remove(&listener);
    emule_server::instance()->set_connection_state(emule_server_link_state::disconnected);
    list.clear();
    return 0;
}
