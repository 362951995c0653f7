/*
 * Runs the link to one server: start sets up the UDP handler and the timer, connect and
 * auto_connect put a fresh TCP handler in place, and the tick drives pings, source requests and
 * saving of the server list. Source requests collect in a queue keyed by hash and leave in spaced
 * batches once the handler is logged in. A replaced handler is retired at once but normally
 * deleted at a later tick.
 */
#include "emule/emule_server_link.h"

#include <algorithm>

#include "emule/emule_cs_tcp_handler.h"
#include "emule/emule_cs_udp_handler.h"
#include "emule/emule_servers_list.h"
#include "platform/win32/clock.h"
#include "runtime/connect_info.h"
#include "runtime/setting_accessors.h"

namespace {

// Handlers replaced while one of them may still be on the stack; deleted
// at the next tick and at stop.
std::vector<emule_cs_tcp_handler*>& retired_handlers() {
    static std::vector<emule_cs_tcp_handler*> handlers;
    return handlers;
}

void delete_retired() {
    std::vector<emule_cs_tcp_handler*> doomed;
    // Swapping first means that a handler retired by a destructor in this loop lands in the
    // emptied list and does not disturb the iteration.
    doomed.swap(retired_handlers());
    for (emule_cs_tcp_handler* handler : doomed) delete handler;
}

}  // namespace

// ---------------------------------------------------------------------------
// emule_server

emule_server::~emule_server() {
    stop();
    // A link that was never started may still have made a handler.
    replace_tcp_handler(nullptr);
    delete_retired();
    // stop returns early on a link that is not started, so leftovers are freed here; after a real
    // stop these pointers are null and the deletes do nothing.
    delete _udp_ptr;
    delete _messages_ptr;
    if (&server_link_state() == this) set_server_link_state(nullptr);
}

void emule_server::set_callback_connector(server_callback_connector* connector) {
    set_server_callback_connector(connector);
}

server_callback_connector* emule_server::callback_connector() { return server_callback_connector_of_kernel(); }

void emule_server::start() {
    if (_started) return;
    if (_messages_ptr == nullptr) _messages_ptr = new connect_info();
    emule_servers_list::instance().load_at_start();
    _udp_ptr = new emule_cs_udp_handler();
    // A failed bind does not end the start: the pointer stays null and request_sources skips its
    // UDP part.
    if (!_udp_ptr->bind()) {
        delete _udp_ptr;
        _udp_ptr = nullptr;
    }
    set_timer(0, tick_ms, true);
    _started = true;
    set_server_link_state(this);
}

void emule_server::stop() {
    if (!_started) return;
    set_connection_state(disconnected);
    stop_timers();
    if (_udp_ptr != nullptr) _udp_ptr->close();
    delete _udp_ptr;
    _udp_ptr = nullptr;
    replace_tcp_handler(nullptr);
    // Deletes the handler retired just above without waiting for a tick, so stop must not be
    // called from inside a TCP handler.
    delete_retired();
    _queue.clear();
    _next_request_set = false;
    set_server_link_state(nullptr);
    delete _messages_ptr;
    _messages_ptr = nullptr;
    _started = false;
}

void emule_server::replace_tcp_handler(emule_cs_tcp_handler* handler) {
    if (_tcp_ptr != nullptr) {
        _tcp_ptr->retire();
        retired_handlers().push_back(_tcp_ptr);
    }
    _tcp_ptr = handler;
}

void emule_server::auto_connect() {
    replace_tcp_handler(new emule_cs_tcp_handler(*this, true));
    // Must come before the handler runs: set later, it would overwrite a state that the new
    // handler reports while connecting.
    set_connection_state(disconnected);
    _tcp_ptr->auto_connect();
}

void emule_server::connect(std::uint32_t ip, std::uint16_t port) {
    replace_tcp_handler(new emule_cs_tcp_handler(*this, false));
    set_connection_state(disconnected);
    _tcp_ptr->connect(ip, port);
}

std::uint32_t emule_server::get_server_ip() const { return _tcp_ptr != nullptr ? _tcp_ptr->server_ip() : 0; }

std::uint16_t emule_server::get_server_port() const { return _tcp_ptr != nullptr ? _tcp_ptr->server_port() : 0; }

std::uint32_t emule_server::get_client_id() const { return _tcp_ptr != nullptr ? _tcp_ptr->client_id() : 0; }

void emule_server::request_sources(const kademlia_uint128& hash, std::uint64_t size) {
    const std::string key(reinterpret_cast<const char*>(hash.data()), 16);
    _queue.emplace(key, std::make_pair(hash, size));
    if (_udp_ptr != nullptr && is_udp_source()) _udp_ptr->request_sources(hash, size, attached_server());
}

void emule_server::offer_files(const std::vector<server_offer_file>& files) {
    if (_tcp_ptr == nullptr) {
        server_listener_list::instance()->fan_out(
            [](emule_server_listener& l) { l.on_message("please login emule server first."); });
        return;
    }
    // A server missing from the list passes 0, which stands for the default of 200 files.
    const emule_server_entry* entry = emule_servers_list::instance().find_server(_tcp_ptr->server_ip());
    _tcp_ptr->send_offer(files, entry != nullptr ? entry->soft_file_limit : 0);
}

void emule_server::request_callback(std::uint32_t client_id) {
    if (_tcp_ptr == nullptr) {
        server_listener_list::instance()->fan_out(
            [](emule_server_listener& l) { l.on_message("please login emule server first."); });
        return;
    }
    _tcp_ptr->send_callback_request(client_id);
}

bool emule_server::add_listener(emule_server_listener* listener) {
    server_listener_list::instance()->add(listener);
    return true;
}

bool emule_server::remove_listener(emule_server_listener* listener) {
    server_listener_list* list = server_listener_list::existing();
    return list != nullptr && list->remove(listener);
}

void emule_server::on_timer(std::uint32_t timer_id) {
    if (timer_id == 0) tick();
}

void emule_server::tick() {
    delete_retired();
    ++_ticks;
    if (_ticks % 5 == 0) {
        emule_cs_udp_handler::schedule_ping(_udp_ptr);
        // Wrap-safe: the next batch is due once the tick has reached it.
        const std::uint32_t now = kp_clock::tick_count();
        // With now at 0xFFFFFFF0 and the due tick at 0x10 the signed difference is -32, so not yet
        // due, where a plain compare would send early. The flag covers the first batch, which has
        // no due tick.
        const bool due = !_next_request_set || static_cast<std::int32_t>(now - _next_request_tick) >= 0;
        if (_tcp_ptr != nullptr && _tcp_ptr->is_logged_in() && !_queue.empty() && due) send_batch();
    }
    // 60 is a multiple of 5, so the reset leaves the five-tick rhythm unbroken, and it keeps the
    // 8-bit counter from overflowing.
    if (_ticks >= 60) {
        emule_servers_list::instance().save_if_due();
        _ticks = 0;
    }
}

void emule_server::send_batch() {
    std::vector<std::pair<kademlia_uint128, std::uint64_t>> files;
    // Takes the lowest hashes first, not the oldest requests: 30 queued files leave as batches of
    // 14, 14 and 2. An entry is gone once taken, so its file is asked for again only after a new
    // request_sources.
    while (!_queue.empty() && files.size() < sources_per_batch) {
        files.push_back(_queue.begin()->second);
        _queue.erase(_queue.begin());
    }
    _tcp_ptr->send_get_sources(files);
    _next_request_tick = kp_clock::tick_count() + batch_spacing_ms;
    _next_request_set = true;
}
