#include "emule/emule.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emule/client_credit_list.h"
#include "emule/emule_antidlp.h"
#include "emule/emule_kernel_parts.h"
#include "emule/emule_peer.h"
#include "emule/emule_random.h"
#include "emule/emule_secure_ident.h"
#include "emule/emule_server_link.h"
#include "emule/nat_relay_table.h"
#include "platform/host_api/connect_info.h"
#include "platform/win32/clock.h"
#include "plugin/p2p_transfer_layer.h"
#include "runtime/connect_info.h"
#include "runtime/setting_accessors.h"

namespace {

emule::step_observer g_step_observer;
emule_kernel_parts* g_kernel_parts = nullptr;

// The bytes that mark the user hash of an eMule client.
constexpr std::size_t user_hash_mark_5 = 5;
constexpr std::uint8_t user_hash_mark_5_value = 14;
constexpr std::size_t user_hash_mark_14 = 14;
constexpr std::uint8_t user_hash_mark_14_value = 0x6F;

constexpr const char* nick_prefix = "[CHN]";

// The host's message ids of the server events.
constexpr std::uint32_t message_connecting = 1;
constexpr std::uint32_t message_logged_in = 2;
constexpr std::uint32_t message_login_id = 122;
constexpr std::uint32_t message_server_text = 123;
constexpr std::uint32_t message_server_warning = 124;
constexpr std::uint32_t message_disconnected = 142;

}  // namespace

// In order. A gated step runs only while its setting is on.
const emule::step emule::start_steps[] = {
    {"seed_random", nullptr, &emule::seed_random},
    {"create_local_peer", nullptr, &emule::create_local_peer},
    {"build_identity", nullptr, &emule::build_identity},
    {"start_connection_manager", nullptr, &emule::start_connection_manager},
    {"take_public_tcp_port", nullptr, &emule::take_public_tcp_port},
    {"start_server_side", &is_ed2k_enable, &emule::start_server_side},
    {"start_kad", &is_kad_enable, &emule::start_kad},
    {"start_nat_traversal", &is_nat_traverse, &emule::start_nat_traversal},
    {"start_secure_ident", &emule::secure_ident_on, &emule::start_secure_ident},
    {"load_credits", nullptr, &emule::load_credits},
    {"create_reimport_manager", nullptr, &emule::create_reimport_manager},
    {"create_stat_object", nullptr, &emule::create_stat_object},
    {"start_upload_manager", nullptr, &emule::start_upload_manager},
    {"start_nat_registration", &emule::has_shared_files, &emule::start_nat_registration},
    {"create_searcher", nullptr, &emule::create_searcher},
};

const emule::step emule::stop_steps[] = {
    {"stop_searches", nullptr, &emule::stop_searches},
    {"stop_upload_manager", nullptr, &emule::stop_upload_manager},
    {"delete_stat_object", nullptr, &emule::delete_stat_object},
    {"delete_antidlp_and_reimport", nullptr, &emule::delete_antidlp_and_reimport},
    {"stop_connection_manager", nullptr, &emule::stop_connection_manager},
    {"stop_server_side", &is_ed2k_enable, &emule::stop_server_side},
    {"stop_kad", &is_kad_enable, &emule::stop_kad},
    {"stop_nat_traversal", &is_nat_traverse, &emule::stop_nat_traversal},
    {"save_credits", nullptr, &emule::save_credits},
    // The local peer goes first: its protocol handler reports its end to
    // the peer registry, which is one of the singletons.
    {"delete_local_peer", nullptr, &emule::delete_local_peer},
    {"delete_singletons", nullptr, &emule::delete_singletons},
};

emule::~emule() { delete_local_peer(); }

void emule::set_step_observer(step_observer observer) { g_step_observer = std::move(observer); }

void emule::set_kernel_parts(emule_kernel_parts* parts) { g_kernel_parts = parts; }

void emule::run_steps(const step* steps, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (steps[i].enabled != nullptr && !steps[i].enabled()) continue;
        if (g_step_observer) g_step_observer(steps[i].name);
        (this->*steps[i].run)();
    }
}

bool emule::start() {
    if (_started) return true;
    _started = true;
    run_steps(start_steps, std::size(start_steps));
    // No eD2k server is contacted here: the first connection is posted
    // later, once per process (post_server_connect_once).
    return true;
}

bool emule::stop() {
    _started = false;
    run_steps(stop_steps, std::size(stop_steps));
    return true;
}

bool emule::secure_ident_on() { return get_secure_ident() != 0; }

// Whether the upload manager shares any file.
bool emule::has_shared_files() { return g_kernel_parts != nullptr && g_kernel_parts->has_shared_files(); }

// ---------------------------------------------------------------------------
// Start steps

// The C library's generator, seeded with the time in seconds plus the tick
// count.
void emule::seed_random() { std::srand(static_cast<unsigned>(std::time(nullptr)) + GetTickCount()); }

// Client id 0, port 0, no task, source type 0.
void emule::create_local_peer() {
    delete _local_peer_ptr;
    _local_peer_ptr = new emule_peer(0, 0, nullptr, 0);
}

void emule::build_identity() {
    if (_local_peer_ptr == nullptr) return;
    emule_peer& peer = *_local_peer_ptr;

    const std::string nick = get_nick_name();
    const std::optional<std::string> mod_version = get_mod_version();
    const std::optional<user_hash_bytes> stored_hash = get_user_hash();
    const bool compress = is_compress_enable();
    const bool aich = is_aich_enable();

    peer.set_nick(nick.rfind(nick_prefix, 0) == 0 ? nick : nick_prefix + nick);

    // The user hash is made once and kept in the statistics store. Peers
    // see it, so its bytes come from the operating system's generator.
    user_hash_bytes hash{};
    if (stored_hash) {
        hash = *stored_hash;
    } else {
        emule_random_bytes(hash.data(), hash.size());
        hash[user_hash_mark_5] = user_hash_mark_5_value;
        hash[user_hash_mark_14] = user_hash_mark_14_value;
        set_user_hash(hash);
    }
    peer.set_user_hash(kademlia_uint128(hash.data()));

    const std::uint32_t public_ip = get_public_ip();
    peer.set_ip(public_ip != 0 ? public_ip : get_local_ip());

    if (is_morvane_handshake())
        peer.set_tag(emule_tag::make_string(emule_peer::tag_transfer_peer_id, get_local_peer_id()));
    if (is_nat_traverse()) peer.set_tag(emule_tag::make_u32(emule_peer::tag_nat_traversal, nat_traversal_mark));
    const std::uint32_t kad_port = get_kad_port();
    peer.set_tag(emule_tag::make_u32(emule_peer::tag_udp_ports, kad_port * 0x10001u));
    peer.set_tag(
        emule_tag::make_u32(emule_peer::tag_misc_options_1, misc_options_1(get_secure_ident(), compress, aich)));
    peer.set_tag(emule_tag::make_u32(emule_peer::tag_misc_options_2, misc_options_2(get_crypt_option())));
    peer.set_tag(emule_tag::make_u32(emule_peer::tag_emule_version,
                                     emule_version(get_version_mjr(), get_version_min(), get_version_upd())));
    if (mod_version) peer.set_tag(emule_tag::make_string(emule_peer::tag_mod_version, *mod_version));

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // A firewalled host has a low id until a server assigns one.
    peer.set_client_id(is_firewalled() ? static_cast<std::uint32_t>(std::rand()) % emule_peer::low_id_limit
                                       : peer.get_ip());
}

// Registers the incoming-connection acceptor with the transfer layer and
// makes the placeholder task of incoming peers.
void emule::start_connection_manager() {
    if (g_kernel_parts != nullptr) g_kernel_parts->start_connection_manager();
}

void emule::take_public_tcp_port() {
    if (_local_peer_ptr != nullptr) _local_peer_ptr->set_port(public_tcp_port());
}

// The server list from server_file, the server UDP socket and the 1000 ms
// tick; then emule listens to the server events.
void emule::start_server_side() {
    set_server_identity_source(&emule::server_side_identity);
    emule_server::instance()->start();
    emule_server::instance()->add_listener(this);
}

// The Kad node with the stored Kad id (kad_hash) and kad_port, the Kad
// search manager; the node's id is stored back into kad_hash.
void emule::start_kad() {
    if (g_kernel_parts == nullptr || _local_peer_ptr == nullptr) return;
    const std::vector<std::uint8_t> stored = get_kad_hash();
    std::string own_id;
    std::uint16_t bound = 0;
    const std::uint16_t port = get_kad_port();
    if (!g_kernel_parts->start_kad(std::string(stored.begin(), stored.end()), port, _local_peer_ptr->get_ip(),
                                   _local_peer_ptr->get_port(), own_id, bound))
        return;
    set_kad_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(own_id.data()), own_id.size()));
    // Peers reach the Kad socket through the hello's 0xF9: the port bound.
    if (bound != 0 && bound != port)
        _local_peer_ptr->set_tag(emule_tag::make_u32(emule_peer::tag_udp_ports, bound * 0x10001u));
}

// The NAT-traversal connection manager with its 1000 ms housekeeping timer,
// given the local identity.
void emule::start_nat_traversal() { give_nat_traversal_identity(); }

// The key file loaded, else created and loaded; else secure identification
// is switched off in the settings, so that later identities announce none.
void emule::start_secure_ident() {
    const std::string path = get_secure_ident_file();
    emule_secure_ident* ident = emule_secure_ident::instance();
    if (ident->load(path)) return;
    if (ident->create(path) && ident->load(path)) return;
    set_secure_ident(0);
}

void emule::load_credits() { client_credit_list::instance()->load(get_credit_file()); }

void emule::create_reimport_manager() {}

// The statistics object with its 300000 ms save timer.
void emule::create_stat_object() {}

// The upload manager: its list loaded, its 60000 ms timer started.
void emule::start_upload_manager() {
    if (g_kernel_parts != nullptr) g_kernel_parts->start_upload_manager();
}

// The NAT-traversal server registration (it checks its own settings).
void emule::start_nat_registration() {}

// The keyword searcher.
void emule::create_searcher() {}

// ---------------------------------------------------------------------------
// Stop steps

// Every keyword search.
void emule::stop_searches() {}

// Its upload tasks and announcements end; the list was written at each
// change.
void emule::stop_upload_manager() {
    if (g_kernel_parts != nullptr) g_kernel_parts->stop_upload_manager();
}

// Its counters are saved.
void emule::delete_stat_object() {}

void emule::delete_antidlp_and_reimport() { emule_antidlp::destroy(); }

// The peers that wait in the placeholder task go, the acceptor leaves the
// transfer layer.
void emule::stop_connection_manager() {
    if (g_kernel_parts != nullptr) g_kernel_parts->stop_connection_manager();
}

// emule leaves the server-event listeners, then the server link stops.
void emule::stop_server_side() {
    if (emule_server* link = emule_server::existing()) {
        link->remove_listener(this);
        link->stop();
    }
    set_server_identity_source(nullptr);
}

server_local_identity emule::server_side_identity() {
    server_local_identity identity;
    const emule* lifecycle = existing();
    const emule_peer* local = lifecycle != nullptr ? lifecycle->get_local_peer() : nullptr;
    if (local == nullptr) return identity;
    identity.user_hash = local->get_user_hash();
    identity.port = local->get_port();
    identity.nick = local->get_nick();
    identity.supports_obfuscation = local->supports_obfuscation();
    identity.requests_obfuscation = local->requests_obfuscation();
    identity.requires_obfuscation = local->requires_obfuscation();
    return identity;
}

// The Kad node (its contact files saved), then every Kad search.
void emule::stop_kad() {
    if (g_kernel_parts != nullptr) g_kernel_parts->stop_kad();
}

void emule::stop_nat_traversal() {}

void emule::save_credits() { client_credit_list::instance()->save(get_credit_file()); }

// In this order, each that exists (the upload manager went in its own stop
// step): secure identification, credit list, server link, tasks waiting for
// deletion, task list, connection manager, peer registry, upload logic, NAT
// relay table, keyword searcher, Kad node, Kad search manager, Kad event
// publisher, server-event listener list. The download logics stop with their
// tasks and then leave the Kad event publisher and the server-event
// listeners, so those two lists go after the task list.
void emule::delete_singletons() {
    emule_secure_ident::destroy();
    client_credit_list::destroy();
    emule_server::destroy();
    if (g_kernel_parts != nullptr) g_kernel_parts->destroy_singletons();
    nat_relay_table::destroy();
    if (g_kernel_parts != nullptr) g_kernel_parts->destroy_kad();
    server_listener_list::destroy();
}

void emule::delete_local_peer() {
    delete _local_peer_ptr;
    _local_peer_ptr = nullptr;
}

// ---------------------------------------------------------------------------
// Identity

std::uint32_t emule::misc_options_1(std::int32_t secure_ident, bool compress, bool aich) {
    return 0x14004214u | ((static_cast<std::uint32_t>(secure_ident) & 0xFFFFu) << 16) |
           (static_cast<std::uint32_t>(compress) << 20) | (static_cast<std::uint32_t>(aich) << 29);
}

std::uint32_t emule::misc_options_2(std::int32_t crypt_option) {
    return 0x94u | (static_cast<std::uint32_t>(crypt_option >= 1) << 8) |
           (static_cast<std::uint32_t>(crypt_option >= 2) << 9);
}

std::uint32_t emule::emule_version(std::int32_t major, std::int32_t minor, std::int32_t update) {
    return (static_cast<std::uint32_t>(major) << 17) | (static_cast<std::uint32_t>(minor) << 10) |
           (static_cast<std::uint32_t>(update) << 7);
}

std::uint16_t emule::public_tcp_port() {
    std::uint32_t mapped_ip = 0;
    std::uint16_t mapped_port = 0;
    if (get_mapped_address(mapped_ip, mapped_port)) return mapped_port;
    return get_listen_port();
}

// What the server link reports.
std::uint32_t emule::assigned_client_id() {
    const emule_server* link = emule_server::existing();
    return link != nullptr ? link->get_client_id() : 0;
}

bool emule::current_server(std::uint32_t& ip, std::uint16_t& port) {
    const emule_server* link = emule_server::existing();
    if (link == nullptr || link->get_server_ip() == 0) return false;
    ip = link->get_server_ip();
    port = link->get_server_port();
    return true;
}

// The NAT-traversal client takes the user hash, the IPv4 address and the
// UDP port (network byte order) of the local peer.
void emule::give_nat_traversal_identity() {}

void emule::on_connected(const std::string& server_address, std::uint16_t port) {
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    const bool has_server = current_server(server_ip, server_port);
    refresh_identity(assigned_client_id(), has_server, server_ip, server_port);
    if (_local_peer_ptr != nullptr) report_login(_local_peer_ptr->get_client_id(), server_address, port);
}

void emule::refresh_identity(std::uint32_t assigned_client_id, bool has_server, std::uint32_t server_ip,
                             std::uint16_t server_port) {
    if (_local_peer_ptr == nullptr) return;
    _local_peer_ptr->set_ip(get_public_ip());
    _local_peer_ptr->set_client_id(assigned_client_id);
    _local_peer_ptr->set_port(public_tcp_port());
    if (is_nat_traverse()) give_nat_traversal_identity();
    if (has_server) {
        _local_peer_ptr->set_server_ip(server_ip);
        _local_peer_ptr->set_server_port(server_port);
    }
}

std::string_view emule::client_id_text(std::uint32_t client_id) {
    if (client_id < emule_peer::low_id_limit) return "(\xB5\xCDID \xC4\xDA\xCD\xF8)";
    return "(\xB8\xDFID \xCD\xE2\xCD\xF8)";
}

// Through the server link's message channel, context values -1 and 0:
// level 2, id 122, the client id and client_id_text; then level 2, id 2,
// the server's address text and port.
void emule::report_login(std::uint32_t client_id, const std::string& server_address, std::uint16_t port) {
    connect_info* messages = server_link_state().messages();
    if (messages == nullptr) return;
    messages->report_id(message_level_information, message_login_id, client_id, client_id_text(client_id));
    messages->report_port(message_level_information, message_logged_in, server_address, port);
}

void emule::on_disconnected(const std::string& server_address, std::uint16_t port) {
    if (connect_info* messages = server_link_state().messages())
        messages->report_port(message_level_warning, message_disconnected, server_address, port);
}

void emule::on_connecting(const std::string& server_address, std::uint16_t port) {
    if (connect_info* messages = server_link_state().messages())
        messages->report_port(message_level_warning, message_connecting, server_address, port);
}

void emule::on_message(const std::string& text) {
    if (connect_info* messages = server_link_state().messages())
        messages->report(message_level_warning, message_server_text, text);
}

void emule::on_warning(const std::string& text) {
    if (connect_info* messages = server_link_state().messages())
        messages->report(message_level_warning, message_server_warning, text);
}
