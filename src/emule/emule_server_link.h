// emule_server: the kernel's one link to an eD2k server. It owns the TCP
// protocol handler of the current server connection (emule_cs_tcp_handler),
// the server side's UDP handler (emule_cs_udp_handler), the queue of files
// whose sources are to be asked of the server, and a 1000 ms timer.
// Everything the server side learns reaches the rest of the kernel as
// emule_server_listener events through server_listener_list.
//
// Batched requests (get-sources, offers, callback requests) leave only
// while the link is logged in (state 2): a get-sources request waits in the
// queue until then, and an offer or callback request without a login is
// reported ("please login emule server first.") and dropped; the callers
// offer again on on_connected.
//
// Kernel thread only, except connection_state (emule_server_link_state).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_cs_tcp_handler.h"
#include "emule/emule_server_events.h"
#include "emule/emule_server_link_state.h"
#include "kp_common/common/singleton.h"
#include "runtime/kademlia_uint128.h"
#include "runtime/timeout_handler.h"

class emule_cs_udp_handler;

class emule_server : public singleton2<emule_server>,
                     public timeout_handler,
                     public emule_server_link_state,
                     public emule_cs_link_owner {
public:
    // Files asked for in one get-sources batch, and the spacing of batches.
    static constexpr std::size_t sources_per_batch = 14;
    static constexpr std::uint32_t batch_spacing_ms = 300000;
    static constexpr std::uint32_t tick_ms = 1000;

    // Loads the server list, binds the UDP handler (none when it cannot
    // bind), starts the 1000 ms timer and installs itself as the link state.
    void start();
    // Connection state 0, no timers, no handlers; the link state is the
    // null state again.
    void stop();
    bool is_started() const { return _started; }

    // Replaces the TCP handler by one in automatic mode and runs it.
    void auto_connect();
    // Replaces the TCP handler by one connecting to (ip, port).
    void connect(std::uint32_t ip, std::uint16_t port);

    std::uint32_t get_server_ip() const;
    std::uint16_t get_server_port() const;
    std::uint32_t get_client_id() const;

    // Queues the file for the next batch (a hash already queued keeps its
    // entry) and asks the other servers by UDP at once when the setting
    // udp_source is on.
    void request_sources(const kademlia_uint128& hash, std::uint64_t size);
    // Sends the offer of the first files (at most the server's soft limit,
    // 200 when that is 0 or above 200). Needs the login.
    void offer_files(const std::vector<server_offer_file>& files);
    // Asks the server to have the low-id client call back. Needs the login.
    void request_callback(std::uint32_t client_id);

    bool add_listener(emule_server_listener* listener);
    // The listeners are a list of their own, which outlives the link: a
    // listener leaves it (true when it was listed) whether or not a link
    // still exists.
    static bool remove_listener(emule_server_listener* listener);

    static void set_callback_connector(server_callback_connector* connector);
    static server_callback_connector* callback_connector();

    // emule_server_link_state
    std::uint32_t connection_state() const override { return _state.load(std::memory_order_relaxed); }
    std::uint32_t attached_server() const override { return get_server_ip(); }
    std::uint32_t client_id() const override { return get_client_id(); }
    // Made at start (it asks the host for its object), gone at stop.
    connect_info* messages() override { return _messages_ptr; }

    // For the TCP handler.
    void set_connection_state(std::uint32_t state) override { _state.store(state, std::memory_order_relaxed); }
    emule_cs_udp_handler* udp_handler() const { return _udp_ptr; }
    emule_cs_tcp_handler* tcp_handler() const { return _tcp_ptr; }
    std::size_t queued_requests() const { return _queue.size(); }

    // timeout_handler: timer 0, every second.
    void on_timer(std::uint32_t timer_id) override;
    // The work of one tick (tests run it without the timer).
    void tick();

    ~emule_server() override;

private:
    friend class singleton2<emule_server>;
    emule_server() = default;

    void replace_tcp_handler(emule_cs_tcp_handler* handler);
    void send_batch();

    emule_cs_udp_handler* _udp_ptr = nullptr;
    emule_cs_tcp_handler* _tcp_ptr = nullptr;
    connect_info* _messages_ptr = nullptr;
    // Keyed by the hash bytes in byte order.
    std::map<std::string, std::pair<kademlia_uint128, std::uint64_t>> _queue;
    std::uint32_t _next_request_tick = 0;
    bool _next_request_set = false;
    std::atomic<std::uint32_t> _state{disconnected};
    bool _started = false;
    std::uint8_t _ticks = 0;
};
