// emule: the kernel's lifecycle object, one per process. Its start brings
// the kernel's long-lived parts up in a fixed order (each switchable part
// only while its setting is on) and its stop takes them down again and
// destroys every kernel singleton. Both run under the kernel's start and
// stop (com_class/kernel_control.h).
//
// It owns the local peer, the emule_peer that stands for this client: its
// identity (nick, user hash, address, client id, hello tags) is built at
// start and refreshed when a server logs the client in.
//
// Each step is one entry of the start or the stop table, in order, with the
// setting that switches it (if any). Steps whose parts are not part of the
// kernel yet do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "emule/emule_server_events.h"
#include "emule/emule_server_listener.h"
#include "kp_common/common/singleton.h"

class emule_kernel_parts;
class emule_peer;

class emule : public singleton2<emule>, public emule_server_listener {
public:
    // Runs the start sequence unless started; always true.
    bool start();
    // Runs the stop sequence; always true. The switches are read again, so
    // a setting changed since the start changes which parts are stopped.
    bool stop();

    bool is_started() const { return _started; }

    // The local peer; null before the start and after the stop.
    emule_peer* get_local_peer() const { return _local_peer_ptr; }

    // Builds the local identity on the local peer from the settings and the
    // transfer layer: nick, user hash (made once and stored), address, hello
    // tags and client id (a random low id while the host is firewalled).
    void build_identity();

    // Server event: the server link has logged the client in at
    // `server_address`:`port`. Refreshes the identity with the client id
    // and the server that the server link reports, then tells the user.
    void on_connected(const std::string& server_address, std::uint16_t port) override;
    // The other server events the user sees, through the server link's
    // message object: disconnected (level 4, id 142, address and port),
    // connecting (4, 1), a message (4, 123) and a warning (4, 124).
    void on_disconnected(const std::string& server_address, std::uint16_t port) override;
    void on_connecting(const std::string& server_address, std::uint16_t port) override;
    void on_message(const std::string& text) override;
    void on_warning(const std::string& text) override;
    // The refresh of on_connected: address := the transfer layer's public
    // address (also when 0), client id := `assigned_client_id`, TCP port :=
    // the public TCP port (unless 0), and the NAT-traversal identity again;
    // when `has_server`, the local peer's server becomes (`server_ip`,
    // `server_port`). Nothing without a local peer.
    void refresh_identity(std::uint32_t assigned_client_id, bool has_server, std::uint32_t server_ip,
                          std::uint16_t server_port);

    // The text that the login message puts behind the client id: the
    // GBK-encoded "(低ID 内网)" for a low id, "(高ID 外网)" for a high id.
    static std::string_view client_id_text(std::uint32_t client_id);

    // The hello tag values that build_identity stores, from the settings
    // they depend on.
    static std::uint32_t misc_options_1(std::int32_t secure_ident, bool compress, bool aich);
    static std::uint32_t misc_options_2(std::int32_t crypt_option);
    static std::uint32_t emule_version(std::int32_t major, std::int32_t minor, std::int32_t update);
    // The value of the NAT-traversal tag 0xEE, which peers test for.
    static constexpr std::uint32_t nat_traversal_mark = 0x1489E90C;

    // Called with the name of each start and stop step as it runs; empty:
    // none. Set it while the kernel is not running.
    using step_observer = std::function<void(std::string_view step)>;
    static void set_step_observer(step_observer observer);

    // The parts above emule/ that the start and stop steps bring up and
    // take down (not owned); null: those steps do nothing. Kernel start
    // sets it; set it while the kernel is not running.
    static void set_kernel_parts(emule_kernel_parts* parts);

private:
    friend class singleton2<emule>;
    emule() = default;
    ~emule();

    struct step {
        const char* name;
        // Null: the step always runs.
        bool (*enabled)();
        void (emule::*run)();
    };
    static const step start_steps[];
    static const step stop_steps[];
    void run_steps(const step* steps, std::size_t count);

    // Start steps.
    void seed_random();
    void create_local_peer();
    void start_connection_manager();
    void take_public_tcp_port();
    void start_server_side();
    void start_kad();
    void start_nat_traversal();
    void start_secure_ident();
    void load_credits();
    void create_reimport_manager();
    void create_stat_object();
    void start_upload_manager();
    void start_nat_registration();
    void create_searcher();

    // Stop steps.
    void stop_searches();
    void stop_upload_manager();
    void delete_stat_object();
    void delete_antidlp_and_reimport();
    void stop_connection_manager();
    void stop_server_side();
    void stop_kad();
    void stop_nat_traversal();
    void save_credits();
    void delete_singletons();
    void delete_local_peer();

    // Gates of the switchable steps.
    static bool secure_ident_on();
    static bool has_shared_files();

    // The connection manager's public TCP port: the mapped port when the
    // transfer layer reports a mapped address, else its listen port.
    static std::uint16_t public_tcp_port();
    // What the server link reports on login.
    static std::uint32_t assigned_client_id();
    static bool current_server(std::uint32_t& ip, std::uint16_t& port);
    // Hands the NAT-traversal client the user hash, IPv4 address and UDP
    // port of the local peer.
    void give_nat_traversal_identity();
    // The local identity as the server side announces it.
    static server_local_identity server_side_identity();
    // The two login messages (levels and ids of the server link's channel).
    void report_login(std::uint32_t client_id, const std::string& server_address, std::uint16_t port);

    emule_peer* _local_peer_ptr = nullptr;
    bool _started = false;
};
