/*
 * Ties one remote peer to its protocol handler, its upload and download pipes, its resource object
 * and the task it serves. Both constructors end in init, which makes the upload pipe and the
 * handler before the task is set, because set_task passes the task's listener, speed limiter and
 * window offset on to them. The download pipe and the resource object are made on first demand.
 * The peer's abilities are decoded from its hello tags on each call. Teardown goes through
 * delete_later, which posts the deletion to a sink, and the destructor then undoes the links in a
 * fixed order.
 */
#include "emule/emule_peer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "emule/emule_antidlp.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer_faces.h"
#include "emule/emule_server_link.h"
#include "emule/emule_socket_wrapper.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/data_pipe.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/host_api/resource.h"
#include "plugin/p2p_transfer_layer.h"
#include "runtime/delegate_call.h"
#include "runtime/kernel_sink.h"
#include "runtime/string_utility.h"
#include "runtime/thread_delegate_call.h"

namespace {

// Read by init while a peer is built, so a change reaches later peers and not the handlers that
// already exist. Null makes init ask the peer registry instead.
emule_p2p_environment* handler_environment = nullptr;

// The posted deletion of a peer. A deletion that can no longer run (its
// sink went away) still deletes the peer, so nothing leaks at kernel stop.
class peer_deletion : public delegate_call_base {
public:
    // Either run or cancel may be called, and just once: both delete the peer and neither clears
    // the pointer.
    explicit peer_deletion(emule_peer* peer) : _peer(peer) {}
    void run() override { delete _peer; }
    void cancel() override { delete _peer; }

private:
    emule_peer* _peer;
};

// The private IPv4 blocks of a local network, host byte order.
struct private_block {
    std::uint32_t first;
    std::uint32_t last;
};
constexpr private_block private_blocks[] = {
    {0x0A000001u, 0x0AFFFFFEu},  // 10.0.0.1 - 10.255.255.254
    {0xAC100001u, 0xAC1FFFFEu},  // 172.16.0.1 - 172.31.255.254
    {0xC0A80001u, 0xC0A8FFFEu},  // 192.168.0.1 - 192.168.255.254
};

// The index of the private block that holds `ip` (network order); -1.
int private_block_of(std::uint32_t ip) {
    const std::uint32_t host = ntohl(ip);
    for (int i = 0; i < 3; ++i)
        if (host >= private_blocks[i].first && host <= private_blocks[i].last) return i;
    return -1;
}

bool same_private_block(std::uint32_t a, std::uint32_t b) {
    const int block = private_block_of(a);
    // Without the test for -1, two public addresses would compare equal and count as one local
    // network.
    return block >= 0 && block == private_block_of(b);
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// The client id doubles as the address here, and no local-network test is made, unlike for a peer
// built from a connection.
emule_peer::emule_peer(std::uint32_t client_id, std::uint16_t port, emule_task* task, std::uint32_t source_type)
    : _client_id(client_id), _ip(client_id), _port(port), _source_type(source_type) {
    init(nullptr, task);
}

// Takes the address from the connected socket. When there is no connection, or the socket or its
// address can't be had, address, port and client id all stay 0 and the peer does not count as
// local.
emule_peer::emule_peer(IP2pConnection* connection, emule_task* task, std::uint32_t source_type)
    : _client_id(0), _ip(0), _port(0), _source_type(source_type), _connection(connection) {
    IAsynTcpSocket* socket = nullptr;
    if (connection != nullptr &&
        SUCCEEDED(connection->QueryInterface(IID_IAsynTcpSocket, reinterpret_cast<void**>(&socket))) &&
        socket != nullptr) {
        socket_address address{};
        if (socket->GetRemoteAddress(&address) == S_OK) {
            _ip = address.ipv4;
            // The port is kept in host order, while the address stays in network order, as
            // private_block_of expects.
            _port = ntohs(address.port);
        }
        // Gives back the reference QueryInterface added, whether or not the address could be read.
        socket->Release();
    }
    _client_id = _ip;
    // Must be set before init, which reaches apply_speed_limit through set_task, where this flag
    // picks the limiter.
    _same_lan = same_private_block(_ip, get_local_ip());
    init(connection, task);
}

void emule_peer::init(IP2pConnection* connection, emule_task* task) {
    // The pipe and the handler must both exist before set_task: without a handler it returns
    // early, and it hands the upload pipe the task's window.
    _upload_pipe_ptr = make_upload_pipe(this);
    emule_p2p_environment* environment =
        handler_environment != nullptr ? handler_environment : peer_registry_face().handler_environment();
    _handler_ptr = new emule_p2p_tcp_handler(environment);
    _handler_ptr->attach(this, connection);
    decide_obfuscation();
    set_task(task);
}

emule_peer::~emule_peer() {
    // The slots go back to the classifier that handed them out; after the
    // kernel stop there is none left to give them to.
    emule_antidlp* antidlp = emule_antidlp::existing();
    // The secondary slot is looked at only when the primary one is held, and it is given back
    // first.
    if (_primary_slot && antidlp != nullptr) {
        if (_secondary_slot) antidlp->release_secondary_slot();
        antidlp->release_primary_slot();
    }
    _primary_slot = false;
    _secondary_slot = false;
    // The dispatcher is given the download pipe and the resource object, so this has to run before
    // either is let go. Likewise the upload pipe must leave the choke service while its pointer is
    // still set, ahead of destroy_upload_pipe.
    if (_task != nullptr) withdraw_from_dispatcher();
    destroy_download_pipe();
    remove_upload_pipe_from_choke_service();
    delete _handler_ptr;
    _handler_ptr = nullptr;
    // A peer that waited for a callback leaves the registry with itself,
    // whatever environment its handler had.
    peer_registry_face().remove_peer(this);
    destroy_upload_pipe();
    if (_resource_object_ptr != nullptr) {
        // Cuts the object off from the peer before the held reference is dropped, since a
        // reference held elsewhere can keep the object alive longer than the peer.
        peer_resource_face().detach(_resource_object_ptr);
        _resource_object_ptr = nullptr;
    }
    release_held_resource();
}

// Pipe operations.

void emule_peer::withdraw_from_dispatcher() {
    peer_task_face().withdraw_from_dispatcher(_task, _download_pipe_ptr, _resource_object_ptr);
}

void emule_peer::destroy_download_pipe() {
    emule_download_pipe* pipe = _download_pipe_ptr;
    // Cleared before the pipe is destroyed, so a call that comes back into the peer meanwhile
    // finds no pipe, and a second call does nothing.
    _download_pipe_ptr = nullptr;
    if (pipe == nullptr) return;
    // The peer's reference is the one the pipe was made with; a reference
    // the host still holds keeps the object alive, cut off from the peer.
    peer_pipe_face().destroy_download_pipe(pipe);
}

void emule_peer::remove_upload_pipe_from_choke_service() {
    if (_upload_pipe_ptr != nullptr) peer_pipe_face().remove_from_choke_service(_upload_pipe_ptr);
}

void emule_peer::destroy_upload_pipe() {
    emule_upload_pipe* pipe = _upload_pipe_ptr;
    _upload_pipe_ptr = nullptr;
    if (pipe != nullptr) peer_pipe_face().release_upload_pipe(pipe);
}

void emule_peer::set_peer_parts(const std::vector<bool>& parts) {
    if (_download_pipe_ptr != nullptr) peer_pipe_face().set_peer_parts(_download_pipe_ptr, parts);
}

IDataPipe* emule_peer::query_download_pipe_face() {
    return _download_pipe_ptr != nullptr ? peer_pipe_face().query_data_pipe(_download_pipe_ptr) : nullptr;
}

void emule_peer::pipes_take_task(emule_task* task) {
    peer_pipe_face().take_window(_upload_pipe_ptr, _download_pipe_ptr, peer_task_face().window_offset_of(task));
}

bool emule_peer::is_upload_pipe_idle() const {
    // A missing upload pipe counts as idle, so it does not keep close_data_pipe from closing the
    // socket.
    return _upload_pipe_ptr == nullptr || peer_pipe_face().is_idle(_upload_pipe_ptr);
}

// Deletion.

void emule_peer::set_handler_environment(emule_p2p_environment* environment) { handler_environment = environment; }

emule_p2p_environment* emule_peer::get_handler_environment() { return handler_environment; }

namespace {
thread_delegate_call* deletion_sink_override = nullptr;
}

void emule_peer::set_deletion_sink(thread_delegate_call* sink) { deletion_sink_override = sink; }

// Only the first call has an effect; the flag keeps a second deletion from being posted. The peer
// may already be gone when this returns, so the caller must not touch it afterwards.
void emule_peer::delete_later() {
    if (_deletion_posted) return;
    _deletion_posted = true;
    thread_delegate_call* sink = deletion_sink_override != nullptr ? deletion_sink_override : kernel_thread_sink();
    if (sink == nullptr) {
        delete this;
        return;
    }
    // A post that fails cancels the call, which deletes the peer at once.
    sink->post(new peer_deletion(this));
}

// Task.

emule_p2p_file* emule_peer::get_file() { return _task != nullptr ? peer_task_face().file_of(_task) : nullptr; }

void emule_peer::set_task(emule_task* task) {
    // Stored first because apply_speed_limit reads it.
    _task = task;
    if (_handler_ptr == nullptr) return;
    if (task == nullptr) {
        // The old task's publisher may go before the peer does.
        _handler_ptr->set_listener(nullptr);
        return;
    }
    _handler_ptr->set_listener(peer_task_face().event_listener_of(task));
    apply_speed_limit();
    pipes_take_task(task);
}

void emule_peer::set_origin_mark(bool on) {
    _origin_mark = on;
    apply_speed_limit();
}

void emule_peer::apply_speed_limit() {
    if (_task == nullptr || _handler_ptr == nullptr || _handler_ptr->socket() == nullptr) return;
    // Local peers and peers with the origin mark ask for the same kind of limiter. A null answer
    // leaves the socket's present limiter in place.
    ISpeedLimiter* limiter = peer_task_face().speed_limiter_of(_task, _same_lan || _origin_mark);
    if (limiter != nullptr) _handler_ptr->socket()->set_speed_limiter(limiter);
}

// Resource operations.

IResource* emule_peer::get_resource_object() {
    if (_resource_object_ptr == nullptr) {
        _resource_object_ptr = peer_resource_face().make_resource(this);
        // The held reference is the one the object was made with.
        set_held_resource(_resource_object_ptr);
        _resource_object_ptr->Release();
    }
    // No reference is added for the caller here; get_resource gets one for its caller through
    // QueryInterface.
    return _resource_object_ptr;
}

HRESULT emule_peer::get_resource(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    return get_resource_object()->QueryInterface(iid, out);
}

emule_download_pipe* emule_peer::ensure_download_pipe() {
    if (_download_pipe_ptr == nullptr) _download_pipe_ptr = make_download_pipe(this);
    return _download_pipe_ptr;
}

IDataPipe* emule_peer::get_data_pipe() {
    // A face is handed out only while no pipe exists, so after a success the next call gives null
    // until the pipe is destroyed. ensure_download_pipe, by contrast, returns the existing pipe.
    if (_download_pipe_ptr != nullptr) return nullptr;
    if (ensure_download_pipe() == nullptr) return nullptr;
    IDataPipe* face = query_download_pipe_face();
    if (face != nullptr && _task != nullptr) peer_task_face().on_pipe_created(_task, face);
    return face;
}

void emule_peer::close_data_pipe(IDataPipe* pipe) {
    if (pipe == nullptr || _download_pipe_ptr == nullptr) return;
    IDataPipe* own = query_download_pipe_face();
    if (own == nullptr) return;
    // Only the pointer value is needed for the comparison, so the reference from the query goes
    // back at once; the peer's own reference still holds the pipe.
    own->Release();
    if (own != pipe) return;
    // Upload and download share the one socket, so it stays open while the upload pipe is busy.
    if (is_upload_pipe_idle() && _handler_ptr != nullptr && _handler_ptr->socket() != nullptr)
        _handler_ptr->socket()->close();
    // The task hears of the closing before the pipe is destroyed, while the pointer it receives is
    // still good.
    if (_task != nullptr) peer_task_face().on_pipe_closed(_task, pipe);
    destroy_download_pipe();
}

std::uint32_t emule_peer::get_kind() {
    // Tested before the id, so a local peer with a low id is still reported as local.
    if (_same_lan) return resource_kind_local_network;
    if (is_low_id()) return resource_kind_low_id;
    return resource_kind_high_id;
}

std::string emule_peer::get_address_text() { return ipv4_to_text(_ip); }

std::string emule_peer::get_url() {
    if (_url.empty()) _url = "emule://" + ipv4_to_text(_ip) + ":" + std::to_string(_port);
    return _url;
}

std::uint32_t emule_peer::get_timeout() {
    return _state == 2 || _state == 3 ? resource_timeout_active_ms : resource_timeout_idle_ms;
}

// Obfuscation and connections.

void emule_peer::decide_obfuscation() {
    // Without a socket or a known user hash nothing is decided, and the socket keeps its setting.
    if (_handler_ptr == nullptr || _handler_ptr->socket() == nullptr || _user_hash.is_zero()) return;
    emule_socket_wrapper* socket = _handler_ptr->socket();
    if (!supports_obfuscation())
        socket->set_obfuscation(false);
    else if (requires_obfuscation() || requests_obfuscation())
        socket->set_obfuscation(true);
}

void emule_peer::wait_for_callback(emule_p2p_peer& peer, std::uint8_t mode) {
    // A peer of another class is passed over without any report.
    auto* full = dynamic_cast<emule_peer*>(&peer);
    if (full != nullptr) full->wait_for_callback(mode);
}

IP2pConnection* open_nat_traversal_connection(emule_p2p_peer&) { return nullptr; }

bool send_server_callback_request(emule_p2p_peer& peer) {
    emule_server* link = emule_server::existing();
    // True means the request was handed to a connected server link, not that the peer will call
    // back.
    if (link == nullptr || link->connection_state() != emule_server_link_state::connected) return false;
    link->request_callback(peer.get_client_id());
    return true;
}

bool send_buddy_callback_request(emule_p2p_peer&, const kademlia_uint128&, std::uint16_t) { return false; }

void emule_peer::wait_for_callback(std::uint8_t mode) { peer_registry_face().add_waiting_peer(this, mode); }

// Hello tags.

std::string emule_peer::get_nick() const {
    const emule_tag* tag = _tags.find(tag_nick);
    return tag != nullptr && tag->is_string() ? tag->get_string() : std::string();
}

std::string emule_peer::buddy_id_of(const emule_p2p_peer& peer) {
    const emule_tag* tag = peer.get_tags().find(tag_buddy_id);
    return tag != nullptr && tag->is_string() ? tag->get_string() : std::string();
}

std::uint32_t emule_peer::buddy_ip_of(const emule_p2p_peer& peer) { return peer.get_tag_u32(tag_buddy_ip); }

std::uint16_t emule_peer::buddy_port_of(const emule_p2p_peer& peer) {
    const emule_tag* tag = peer.get_tags().find(tag_buddy_port);
    // A port in a tag of any other type reads as 0.
    return tag != nullptr && tag->is_u16() ? tag->get_u16() : 0;
}

std::string emule_peer::get_buddy_id() const { return buddy_id_of(*this); }

std::uint32_t emule_peer::get_buddy_ip() const { return buddy_ip_of(*this); }

std::uint16_t emule_peer::get_buddy_port() const { return buddy_port_of(*this); }

std::uint16_t emule_peer::get_udp_port() const {
    // One tag packs both ports, this one in the low half: 0x12401236 gives 4662 here and 4672 from
    // get_kad_port.
    return static_cast<std::uint16_t>(get_tag_u32(tag_udp_ports) & 0xFFFF);
}

std::uint16_t emule_peer::get_kad_port() const { return static_cast<std::uint16_t>(get_tag_u32(tag_udp_ports) >> 16); }

// This and the next three versions are bit fields of one word: 0x24031000 gives AICH 1, UDP 4,
// secure identification 3 and source exchange 1.
std::uint32_t emule_peer::get_aich_version() const { return (get_misc_options_1() >> 29) & 0x07; }

std::uint32_t emule_peer::get_udp_version() const { return (get_misc_options_1() >> 24) & 0x0F; }

std::uint32_t emule_peer::get_secure_ident_version() const { return (get_misc_options_1() >> 16) & 0x0F; }

std::uint32_t emule_peer::get_source_exchange_version() const { return (get_misc_options_1() >> 12) & 0x0F; }

bool emule_peer::requires_obfuscation() const { return (get_misc_options_2() >> 9) & 1; }

bool emule_peer::requests_obfuscation() const { return (get_misc_options_2() >> 8) & 1; }

bool emule_peer::supports_obfuscation() const { return (get_misc_options_2() >> 7) & 1; }

std::uint32_t emule_peer::get_kad_version() const { return get_misc_options_2() & 0x0F; }

std::uint32_t emule_peer::get_emule_version() const { return get_tag_u32(tag_emule_version); }

std::string emule_peer::get_mod_version() const {
    const emule_tag* tag = _tags.find(tag_mod_version);
    if (tag == nullptr) return std::string();
    if (tag->is_string()) return tag->get_string();
    // The number is shown as signed, so 0xFFFFFFFF reads "mode ver=-1".
    if (tag->is_u32()) return "mode ver=" + std::to_string(static_cast<std::int32_t>(tag->get_u32()));
    return std::string();
}

bool emule_peer::supports_nat_traversal(const emule_p2p_peer& peer) {
    const emule_tag* tag = peer.get_tags().find(tag_nat_traversal);
    // The user hash decides only when the tag is absent; a tag with a wrong type or value means
    // no, even for an eMule hash.
    if (tag == nullptr) return peer.has_emule_user_hash();
    return tag->is_integer() && tag->get_integer() == nat_traversal_mark;
}

void emule_peer::set_nick(const std::string& nick) {
    _tags.remove(tag_nick);
    _tags.set(emule_tag::make_string(tag_nick, nick, true));
}

void emule_peer::set_buddy_id(const std::string& buddy_id) {
    _tags.remove(tag_buddy_id);
    _tags.set(emule_tag::make_string(tag_buddy_id, buddy_id));
}

void emule_peer::set_buddy_ip(std::uint32_t ip) { _tags.set(emule_tag::make_u32(tag_buddy_ip, ip)); }

void emule_peer::set_buddy_port(std::uint16_t port) { _tags.set(emule_tag::make_u16(tag_buddy_port, port)); }

void emule_peer::set_kad_port(std::uint16_t port) {
    // Keeps the UDP port in the low half: setting 4672 over 0x00001236 gives 0x12401236.
    const std::uint32_t udp = get_tag_u32(tag_udp_ports) & 0xFFFF;
    _tags.set(emule_tag::make_u32(tag_udp_ports, (static_cast<std::uint32_t>(port) << 16) | udp));
}

void emule_peer::set_transfer_peer_id(const std::string& peer_id) {
    _tags.remove(tag_transfer_peer_id);
    _tags.set(emule_tag::make_string(tag_transfer_peer_id, peer_id));
}

void emule_peer::set_obfuscation_flags(std::uint8_t flags) {
    const emule_tag* tag = _tags.find(tag_misc_options_2);
    // A tag of another type is left untouched and the flags are dropped.
    if (tag != nullptr && !tag->is_u32()) return;
    std::uint32_t value = tag != nullptr ? tag->get_u32() : 0;
    if (flags & 0x01) value |= 1u << 7;
    if (flags & 0x02) value |= 1u << 8;
    if (flags & 0x04) value |= 1u << 9;
    _tags.set(emule_tag::make_u32(tag_misc_options_2, value));
}

std::uint32_t emule_peer::get_client_kind() const {
    // Both marker bytes must match: 14 at index 5 without 0x6F at index 14 gives
    // client_kind_other. The three pairs differ at index 5, so the order of the tests does not
    // matter.
    const std::uint8_t* hash = _user_hash.data();
    if (hash[5] == 13 && hash[14] == 0x6E) return client_kind_52;
    if (hash[5] == 14 && hash[14] == 0x6F) return client_kind_emule;
    if (hash[5] == 0x4D && hash[14] == 0x4C) return client_kind_mldonkey;
    return client_kind_other;
}

std::uint32_t emule_peer::get_client_family() const {
    // Lowered because the search texts are in lower case: "QV Build 3" matches too. A transfer
    // peer id outranks the name, so such a peer is family_own whatever its mod version says.
    const std::string mod = lower_ascii(get_mod_version());
    if (!get_transfer_peer_id().empty() || mod.find("qv build") != std::string::npos) return family_own;
    if (mod.find("tobrin") != std::string::npos) return family_tobrin;
    return family_other;
}

std::string emule_peer::get_user_hash_string() const {
    // An unset hash gives empty text instead of a string of zeros, so callers can test for it with
    // empty().
    return _user_hash.is_zero() ? std::string() : _user_hash.to_string();
}
