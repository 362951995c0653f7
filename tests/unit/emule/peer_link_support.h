// Stand-ins for the tests of the peer link (socket wrapper and peer protocol
// handler): a peer record, its task's file, the kernel environment and a
// listener that records every event; a host socket whose receives deliver
// scripted bytes in pieces of a chosen size; a transfer-layer connection
// over any host socket; a transfer layer whose outgoing connections are
// real loopback sockets of the host's I/O service; and a handler on a
// scripted accepted connection, run on the host's real loop.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_list_codec.h"
#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_tag_list.h"
#include "emule/nat_relay_table.h"
#include "platform/host_api/asyn_io_device.h"
#include "platform/host_api/asyn_io_operation.h"
#include "platform/host_api/asyn_io_service.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/host_api/string_setter.h"
#include "plugin/asyn_io_service.h"
#include "runtime/asyn_io_handler.h"
#include "runtime/asyn_tcp_listener.h"
#include "tests/unit/emule/plain_peer.h"
#include "unit/runtime/real_loop.h"

namespace peer_link_test {

// Little-endian fields and whole TCP packets, written by hand.
inline std::string le16(std::uint16_t value) {
    // The low byte comes first: 4662 is 0x1236 and gives the bytes 36 12. The braces build the
    // string from a list of characters, so a zero byte is kept like any other.
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}
// The low half goes first, so 0x12345678 becomes 78 56 34 12.
inline std::string le32(std::uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }
inline std::string le64(std::uint64_t value) {
    // The first cast drops the upper 32 bits, which the second call then writes.
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}
// protocol, u32 size (opcode and body), opcode, body
inline std::string packet_bytes(std::uint8_t protocol, std::uint8_t opcode, const std::string& body) {
    // The size field counts the opcode but not the five bytes before it: a four-byte body gives
    // size 5 and a packet of 10 bytes.
    return std::string(1, static_cast<char>(protocol)) + le32(static_cast<std::uint32_t>(body.size() + 1)) +
           std::string(1, static_cast<char>(opcode)) + body;
}
inline std::string bytes_of(const kademlia_uint128& hash) { return hash.to_string(); }

// One packet cut from a sent stream.
struct frame {
    std::uint8_t protocol = 0;
    std::uint8_t opcode = 0;
    // The bytes after the opcode; the size field isn't kept, as it is body.size() + 1.
    std::string body;
};
// Cuts a stream of whole packets; a cut-off packet at the end is left out.
inline std::vector<frame> frames_of(const std::string& bytes) {
    std::vector<frame> frames;
    std::size_t at = 0;
    // Six bytes are the shortest packet: protocol, four size bytes and opcode. The subtraction
    // can't wrap, because `at` moves on only past a packet that was found to fit.
    while (bytes.size() - at >= 6) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        // The top byte is widened to unsigned before the shift, since a value of 128 or more
        // shifted by 24 would not fit a signed int.
        const std::uint32_t size = b[1] | (b[2] << 8) | (b[3] << 16) | (static_cast<std::uint32_t>(b[4]) << 24);
        // A size of 0 has no room for an opcode and would make size - 1 wrap below. The second
        // test finds a cut-off packet: with size 5, ten bytes leave 5 after the header and pass,
        // while nine leave 4 and end the loop.
        if (size == 0 || bytes.size() - at - 5 < size) break;
        frames.push_back({b[0], b[5], bytes.substr(at + 6, size - 1)});
        at += 5 + size;
    }
    return frames;
}
// Reads `width` little-endian bytes, at most 8, starting at `at`; the bytes 36 12 with width 2
// give 0x36 + 0x1200 = 4662. The caller must make sure that at + width lies within the string, as
// the index isn't checked. The inner cast to an unsigned byte keeps values from 0x80 up from being
// sign-extended over the higher bytes.
inline std::uint64_t read_le(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

// A heap COM object deleted with its last reference.
template <typename Interface>
class com_object : public Interface {
public:
    ULONG AddRef() override { return ++_refs; }
    // The count is copied to a local first, because after the delete no member may be read.
    ULONG Release() override {
        const ULONG left = --_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Protected, so that outside code can't delete an object directly and has to go through
    // Release.
    virtual ~com_object() = default;
    // Starts at 1: that reference belongs to whoever called new, who must Release it once. It is
    // atomic so that counts taken on the test thread and on the loop thread don't get lost.
    std::atomic<ULONG> _refs{1};
};

// Byte i is seed + 17 * i, cut to eight bits: seed 7 gives 7, 24, 41 and so on, with 262 - 256 = 6
// as the last byte. Two different seeds give hashes that differ in every byte.
inline kademlia_uint128 hash_of(std::uint8_t seed) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 17 * i);
    return kademlia_uint128(bytes);
}

// An eMule client's user hash: byte 5 is 14 and byte 14 is 0x6F.
inline kademlia_uint128 emule_hash_of(std::uint8_t seed) {
    // Starts from the plain pattern and overwrites two bytes, so the other fourteen still tell the
    // seeds apart. For seed 1, byte 5 goes from 86 to 14 and byte 14 from 239 to 0x6F.
    kademlia_uint128 hash = hash_of(seed);
    hash.data()[5] = 14;
    hash.data()[14] = 0x6F;
    return hash;
}

// A file whose answers are plain public fields that a test sets beforehand. The fields are
// independent: neither the part count nor the part status is worked out from `size`, so a test has
// to keep them consistent itself.
class test_file : public emule_p2p_file {
public:
    kademlia_uint128 hash;
    std::uint64_t size = 0;
    std::string name;
    std::vector<bool> parts;
    std::vector<kademlia_uint128> part_hashes;
    bool hash_set_complete = false;
    std::uint32_t sources = 0;
    // One entry for each set_part_hashes call, in order of arrival.
    std::vector<std::vector<kademlia_uint128>> received_hash_sets;

    const kademlia_uint128& get_file_hash() const override { return hash; }
    std::uint64_t get_file_size() const override { return size; }
    std::string get_file_name() const override { return name; }
    void get_part_status(std::vector<bool>& out) const override { out = parts; }
    bool is_hash_set_complete() const override { return hash_set_complete; }
    std::uint32_t get_part_count() const override { return static_cast<std::uint32_t>(part_hashes.size()); }
    // For a part past the end the answer is false and `out` is left as it was.
    bool get_part_hash(std::uint32_t part, kademlia_uint128& out) const override {
        if (part >= part_hashes.size()) return false;
        out = part_hashes[part];
        return true;
    }
    // The set is only recorded; part_hashes and hash_set_complete don't change, so the file goes
    // on answering as before.
    void set_part_hashes(const std::vector<kademlia_uint128>& hashes) override { received_hash_sets.push_back(hashes); }
    std::uint32_t get_source_count() const override { return sources; }

    // The protocol extensions' view of the task.
    bool complete = false;
    aich_hash aich_root;
    std::vector<source_list_entry> exchange_sources;
    // Keyed by the string form of the user hash. The handlers aren't owned, so an entry must not
    // outlive its handler.
    std::map<std::string, emule_p2p_tcp_handler*> source_handlers;
    bool is_complete() const override { return complete; }
    // The root is copied out in either case; the result says whether it is non-zero.
    bool get_aich_root(aich_hash& root) const override {
        root = aich_root;
        return !aich_root.is_zero();
    }
    void get_exchange_sources(std::vector<source_list_entry>& out) const override { out = exchange_sources; }
    emule_p2p_tcp_handler* find_source_handler(const kademlia_uint128& user_hash) override {
        const auto found = source_handlers.find(user_hash.to_string());
        return found == source_handlers.end() ? nullptr : found->second;
    }
};

// Adds to the plain peer a file, which it doesn't own and which may be null, and a history of the
// part maps it was given.
class test_peer : public plain_peer {
public:
    bool same_lan = false;
    emule_p2p_file* file = nullptr;
    std::vector<std::vector<bool>> peer_parts;

    bool is_same_lan() const override { return same_lan; }
    emule_p2p_file* get_file() override { return file; }
    // Appended and not replaced, so a test can see how often the parts were set as well as their
    // last value.
    void set_peer_parts(const std::vector<bool>& parts) override { peer_parts.push_back(parts); }
};

// Stands for the kernel around the handlers: it answers from fields set by the test and stores
// what the handlers ask of it without acting on it. Several handlers can share one environment,
// and their calls then land in the same lists.
class test_environment : public emule_p2p_environment {
public:
    test_peer local;
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    // Counts the handlers that have reported their end, over all handlers that share this
    // environment.
    int handlers_gone = 0;

    const emule_p2p_peer* get_local_peer() override { return &local; }
    // A zero server_ip means that no server is logged on. Both outputs are written even then.
    bool get_logged_on_server(std::uint32_t& ip, std::uint16_t& port) override {
        ip = server_ip;
        port = server_port;
        return server_ip != 0;
    }
    void on_handler_gone(emule_p2p_tcp_handler*) override { ++handlers_gone; }

    // The protocol extensions' view of the kernel: a relay table of its
    // own, and every callback connect, NAT-traversal packet and datagram
    // kept.
    struct target {
        std::uint32_t ip;
        std::uint16_t port;
    };
    struct nat_packet {
        std::uint8_t type;
        std::string body;
        std::uint32_t ip;
        std::uint16_t port;
    };
    nat_relay_table relays;
    // Compared by address only and not owned.
    const emule_p2p_peer* buddy = nullptr;
    std::vector<target> callbacks;
    std::vector<nat_packet> nat_packets;
    std::vector<std::pair<target, std::string>> datagrams;
    // The one answer has_nat_connection gives, whatever hash, address and port it is asked about.
    bool nat_connection_known = false;
    nat_relay_table* get_relay_table() override { return &relays; }
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port) override { callbacks.push_back({ip, port}); }
    // The null test comes first because `buddy` is null by default, and a null peer would
    // otherwise count as the buddy.
    bool is_buddy(const emule_p2p_peer* peer) override { return peer != nullptr && peer == buddy; }
    void on_nat_packet(std::uint8_t type, const std::uint8_t* body, std::size_t length, std::uint32_t ip,
                       std::uint16_t port) override {
        // The body is copied by its length, so zero bytes inside it are kept and the entry doesn't
        // depend on the caller's buffer.
        nat_packets.push_back({type, std::string(reinterpret_cast<const char*>(body), length), ip, port});
    }
    bool has_nat_connection(const kademlia_uint128&, std::uint32_t, std::uint16_t) override {
        return nat_connection_known;
    }
    void send_udp(std::uint32_t ip, std::uint16_t port, const std::string& bytes) override {
        datagrams.push_back({{ip, port}, bytes});
    }
};

// One recorded event: its name and the arguments that matter to the tests.
struct event {
    // Arguments that an event doesn't have stay 0 or empty, so a test can't tell a missing
    // argument from a zero one.
    explicit event(std::string event_name, std::uint64_t first = 0, std::uint64_t second = 0,
                   std::string event_text = {})
        : name(std::move(event_name)), a(first), b(second), text(std::move(event_text)) {}
    std::string name;
    std::uint64_t a;
    std::uint64_t b;
    std::string text;
};

// Records every event the handler raises; `react` (when set) runs after
// each one is recorded.
class recording_listener : public emule_p2p_null_listener {
public:
    std::vector<event> events;
    // The bytes of every on_data, by start offset.
    std::map<std::uint64_t, std::string> data;
    // Runs inside the handler's own call, on whatever thread raised the event; tests that wait set
    // it and clear it on the loop.
    std::function<void(const event&)> react;

    // The names of the events, in order, space-separated; `skip` leaves
    // out the events of one name.
    std::string names(const std::string& skip = {}) const {
        // For example, connected, hello and data give "connected hello data", and with `skip` set
        // to "data" just "connected hello".
        std::string out;
        for (const event& e : events) {
            if (e.name == skip) continue;
            if (!out.empty()) out += ' ';
            out += e.name;
        }
        return out;
    }
    // The first argument of every event of that name, in order.
    std::vector<std::uint64_t> values(const std::string& name) const {
        std::vector<std::uint64_t> out;
        for (const event& e : events) {
            if (e.name == name) out.push_back(e.a);
        }
        return out;
    }
    // Gives the first event of that name, or null. The pointer goes into the vector, so it holds
    // only until the next event is recorded.
    const event* find(const std::string& name) const {
        for (const event& e : events) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const event& e : events) n += e.name == name ? 1 : 0;
        return n;
    }

    void on_connected(emule_p2p_peer*) override { record(event("connected")); }
    void on_closed(emule_p2p_peer*) override { record(event("closed")); }
    void on_hello(emule_p2p_peer*) override { record(event("hello")); }
    void on_file_status(emule_p2p_peer*) override { record(event("file_status")); }
    void on_upload_accepted(emule_p2p_peer*) override { record(event("upload_accepted")); }
    void on_data(emule_p2p_peer*, std::uint64_t start, const std::uint8_t* bytes, std::uint32_t length) override {
        // Stored before the event is recorded, so `react` already finds the bytes. A second block
        // with the same start replaces the first.
        data[start].assign(reinterpret_cast<const char*>(bytes), length);
        record(event("data", start, length));
    }
    void on_out_of_parts(emule_p2p_peer*) override { record(event("out_of_parts")); }
    void on_id_changed(emule_p2p_peer*, std::uint32_t id) override { record(event("id_changed", id)); }
    // The hash travels in the text field, with both numbers left at 0.
    void on_file_requested(emule_p2p_peer*, const std::string& hash) override {
        record(event("file_requested", 0, 0, hash));
    }
    void on_upload_request(emule_p2p_peer*) override { record(event("upload_request")); }
    void on_range_requested(emule_p2p_peer*, std::uint64_t start, std::uint64_t end) override {
        record(event("range_requested", start, end));
    }
    void on_cancel_transfer(emule_p2p_peer*) override { record(event("cancel_transfer")); }
    void on_queue_rank(emule_p2p_peer*, std::uint32_t rank) override { record(event("queue_rank", rank)); }
    void on_error(emule_p2p_peer*, std::uint32_t code, const std::string& text) override {
        record(event("error", code, 0, text));
    }
    void on_send_queue_empty(emule_p2p_peer*) override { record(event("send_queue_empty")); }

    // The protocol extensions. Sources found are kept whole, with the file
    // hash and source type of each.
    struct found_source {
        std::string file_hash;
        std::uint32_t source_type;
        source_list_entry entry;
        std::string user_hash;
    };
    std::vector<found_source> sources;
    // The unnamed parameters are dropped; a test that needs one of them has to add it to
    // found_source.
    void on_source_found(const std::string& file_hash, std::uint32_t source_type, std::uint32_t client_id,
                         std::uint16_t port, std::uint32_t server_ip, std::uint16_t server_port,
                         const std::string& user_hash, std::uint8_t crypt_options, std::uint16_t, std::uint32_t,
                         std::uint16_t, const std::string&, const std::string&, std::uint8_t) override {
        source_list_entry entry;
        entry.client_id = client_id;
        entry.tcp_port = port;
        entry.server_ip = server_ip;
        entry.server_port = server_port;
        // The entry gets the parsed hash, while found_source keeps the string as it came, so a
        // test can check either.
        entry.user_hash.assign_string(user_hash);
        entry.crypt_options = crypt_options;
        // Added before the event is recorded, so `react` can read the new source from the back of
        // the list.
        sources.push_back({file_hash, source_type, entry, user_hash});
        record(event("source_found", client_id, port, user_hash));
    }
    void on_aich_file_hash(emule_p2p_peer*, const std::string& root) override {
        record(event("aich_file_hash", 0, 0, root));
    }
    void on_aich_answer(emule_p2p_peer*, const std::uint8_t* bytes, std::uint32_t length) override {
        record(event("aich_answer", length, 0, std::string(reinterpret_cast<const char*>(bytes), length)));
    }
    void on_aich_request(emule_p2p_peer*, const std::string& file_hash, std::uint16_t part,
                         const std::string& root) override {
        // The two hashes are joined without a separator, file hash first; a test compares against
        // the same concatenation.
        record(event("aich_request", part, 0, file_hash + root));
    }
    // The state becomes the first number and the challenge the second.
    void on_secident_state(emule_p2p_peer*, std::uint8_t state, std::uint32_t challenge) override {
        record(event("secident_state", state, challenge));
    }
    void on_public_key(emule_p2p_peer*, const std::uint8_t* key, std::uint32_t length) override {
        record(event("public_key", length, 0, std::string(reinterpret_cast<const char*>(key), length)));
    }
    void on_signature(emule_p2p_peer*, const std::uint8_t* signature, std::uint32_t length,
                      std::uint8_t ident_type) override {
        // The first number is the signature's length, the second the ident type.
        record(event("signature", length, ident_type, std::string(reinterpret_cast<const char*>(signature), length)));
    }

private:
    // All events pass through here. The event is stored first, so `react` sees it counted in the
    // list. The reference given to `react` points into the vector: if `react` makes the handler
    // raise another event, the vector may move, and the reference must not be used after that.
    void record(event e) {
        events.push_back(e);
        if (react) react(events.back());
    }
};

// A TCP socket of the kernel's side whose receives deliver scripted bytes,
// at most `piece` bytes per receive, and whose sends are kept. Completions
// go through the host's I/O service, on its loop, as a real socket's do.
class scripted_socket : public com_object<IAsynTcpSocket> {
public:
    // The service is held for the socket's whole life, since each completion is handed to it.
    explicit scripted_socket(IAsynIoService* service) : _service(service) { _service->AddRef(); }

    // Test side, on the loop thread.
    void feed(const std::string& bytes, std::size_t piece) {
        // New bytes join those still unread, and the new piece size applies to all of them. A
        // piece of 0 becomes 1, because a receive that completes with no bytes would look like the
        // end of the stream. Ten bytes in pieces of 4, given large enough buffers, take three
        // receives: 4, 4 and 2.
        _script += bytes;
        _piece = piece == 0 ? 1 : piece;
        deliver();
    }
    // The peer closes its side once the script is delivered.
    void end_of_stream() {
        // Unread bytes still go out first; after them, a receive completes with 0 bytes.
        _eof = true;
        deliver();
    }
    const std::string& sent() const { return _sent; }
    bool closed() const { return _closed; }
    // Counts accepted receives, including one that is still waiting; refused ones are left out.
    std::size_t receives() const { return _receives; }
    // The bytes of the script that no receive has taken yet.
    std::size_t unread() const { return _script.size(); }
    // The largest buffer a receive came with, and the last one's.
    std::uint32_t largest_buffer() const { return _largest_buffer; }
    std::uint32_t last_buffer() const { return _last_buffer; }

    // On success the caller gets a reference of its own to release.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IAsynTcpSocket) {
            AddRef();
            *out = static_cast<IAsynTcpSocket*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Takes one receive at a time; a second one while the first still waits fails, as does one on
    // a closed socket. If script bytes are already there, the receive is completed before this
    // returns; otherwise it waits for feed, end_of_stream or Close.
    HRESULT Receive(IAsynIoOperation* operation) override {
        if (_closed || _pending != nullptr) return E_FAIL;
        ++_receives;
        // Noted before any delivery, so the buffer figures cover receives that never get a byte.
        operation->GetBufferSize(&_last_buffer);
        _largest_buffer = std::max(_largest_buffer, _last_buffer);
        // Keeps the operation alive while it waits; deliver, Close or the destructor gives this
        // reference back.
        operation->AddRef();
        _pending = operation;
        deliver();
        return S_OK;
    }
    // Doesn't wait for the window to fill: like Receive, it completes with the first piece.
    HRESULT ReceiveAll(IAsynIoOperation* operation) override { return Receive(operation); }
    // The window's bytes are copied before the completion is queued, so they are already in sent()
    // when the handler learns of it. The whole length is reported as sent; a partial send never
    // happens here.
    HRESULT Send(IAsynIoOperation* operation) override {
        if (_closed) return E_FAIL;
        std::uint8_t* buffer = nullptr;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        operation->GetBuffer(&buffer);
        operation->GetWindow(&offset, &length);
        _sent.append(reinterpret_cast<const char*>(buffer + offset), length);
        return complete(operation, 0, length);
    }
    HRESULT SendAll(IAsynIoOperation* operation) override { return Send(operation); }
    // A waiting receive is completed with error 995 and no bytes, so its owner hears of the end
    // instead of waiting on. Later sends and receives fail, while a second Close finds nothing
    // pending and changes nothing.
    HRESULT Close() override {
        _closed = true;
        if (_pending != nullptr) {
            IAsynIoOperation* operation = _pending;
            _pending = nullptr;
            complete(operation, 995, 0);
            operation->Release();
        }
        return S_OK;
    }
    // The target is ignored and the connect succeeds at once.
    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t, const char*, std::uint16_t, std::uint32_t) override {
        return complete(operation, 0, 0);
    }
    HRESULT GetLocalAddress(socket_address* address) override { return fill(address, "127.0.0.1", 40000); }
    HRESULT GetRemoteAddress(socket_address* address) override { return fill(address, "127.0.0.9", 4662); }
    HRESULT SetOption1(std::uint32_t) override { return S_OK; }
    HRESULT SetOption2(std::uint32_t) override { return S_OK; }
    HRESULT ReceiveFrom(IAsynIoOperation*) override { return E_NOTIMPL; }
    HRESULT SendTo(IAsynIoOperation*) override { return E_NOTIMPL; }

private:
    ~scripted_socket() override {
        // A receive that is still waiting is released without being completed.
        if (_pending != nullptr) _pending->Release();
        _service->Release();
    }

    HRESULT complete(IAsynIoOperation* operation, std::uint32_t error, std::uint32_t bytes) {
        // The result has to be in the operation before it is handed over, as its handler reads it
        // from there.
        operation->SetResult(error, bytes);
        return _service->CompleteOperation(operation);
    }
    static HRESULT fill(socket_address* address, const char* ip, std::uint16_t port) {
        std::memset(address, 0, sizeof *address);
        address->family = socket_address_family_ipv4;
        // Address and port are both stored in network byte order, the address because inet_addr
        // returns it that way.
        address->ipv4 = inet_addr(ip);
        address->port = htons(port);
        return S_OK;
    }
    void deliver() {
        // Needs both a waiting receive and something to give it: bytes, or the end of the stream.
        // Either may come first, which is why Receive, feed and end_of_stream all call this.
        if (_pending == nullptr || (_script.empty() && !_eof)) return;
        std::uint8_t* buffer = nullptr;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        _pending->GetBuffer(&buffer);
        _pending->GetWindow(&offset, &length);
        // The smallest of three limits: with 10 bytes left, a piece of 4 and a window of 3, this
        // receive gets 3. At the end of the stream the script is empty and the count is 0.
        const std::size_t count = std::min<std::size_t>({_script.size(), _piece, length});
        std::memcpy(buffer + offset, _script.data(), count);
        _script.erase(0, count);
        IAsynIoOperation* operation = _pending;
        // Cleared before completing, so that a receive started from the completion isn't refused
        // as a second one.
        _pending = nullptr;
        complete(operation, 0, static_cast<std::uint32_t>(count));
        // Gives back the reference that Receive took.
        operation->Release();
    }

    IAsynIoService* _service;
    // The waiting receive, with one reference held on it, or null.
    IAsynIoOperation* _pending = nullptr;
    std::string _script;
    std::size_t _piece = 1;
    std::string _sent;
    bool _eof = false;
    bool _closed = false;
    std::size_t _receives = 0;
    std::uint32_t _largest_buffer = 0;
    std::uint32_t _last_buffer = 0;
};

// A host socket that forwards every call to another and keeps a copy of
// every byte sent through it.
class tapped_socket : public com_object<IAsynTcpSocket> {
public:
    // Takes its own reference on the inner socket, so the creator can release its one straight
    // after.
    explicit tapped_socket(IAsynTcpSocket* inner) : _inner(inner) { _inner->AddRef(); }
    std::string sent;

    // Hands out the tap and not the inner socket, so sends made through the returned interface are
    // still recorded.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IAsynTcpSocket) {
            AddRef();
            *out = static_cast<IAsynTcpSocket*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Receive(IAsynIoOperation* operation) override { return _inner->Receive(operation); }
    HRESULT ReceiveAll(IAsynIoOperation* operation) override { return _inner->ReceiveAll(operation); }
    HRESULT Send(IAsynIoOperation* operation) override {
        // Recorded before the call is passed on: once the inner socket has the operation, it may
        // complete, and its buffer may be reused. Bytes are therefore kept even if the inner send
        // then fails.
        tap(operation);
        return _inner->Send(operation);
    }
    HRESULT SendAll(IAsynIoOperation* operation) override {
        tap(operation);
        return _inner->SendAll(operation);
    }
    HRESULT Close() override { return _inner->Close(); }
    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t length, const char* host, std::uint16_t port,
                    std::uint32_t flags) override {
        return _inner->Connect(operation, length, host, port, flags);
    }
    HRESULT GetLocalAddress(socket_address* address) override { return _inner->GetLocalAddress(address); }
    HRESULT GetRemoteAddress(socket_address* address) override { return _inner->GetRemoteAddress(address); }
    HRESULT SetOption1(std::uint32_t value) override { return _inner->SetOption1(value); }
    HRESULT SetOption2(std::uint32_t value) override { return _inner->SetOption2(value); }
    HRESULT ReceiveFrom(IAsynIoOperation* operation) override { return _inner->ReceiveFrom(operation); }
    HRESULT SendTo(IAsynIoOperation* operation) override { return _inner->SendTo(operation); }

private:
    ~tapped_socket() override { _inner->Release(); }
    // Copies just the part of the buffer that the operation's window marks, from offset on for
    // length bytes.
    void tap(IAsynIoOperation* operation) {
        std::uint8_t* buffer = nullptr;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        operation->GetBuffer(&buffer);
        operation->GetWindow(&offset, &length);
        sent.append(reinterpret_cast<const char*>(buffer + offset), length);
    }
    IAsynTcpSocket* _inner;
};

// A transfer-layer connection whose stream is `socket`.
class test_connection : public com_object<IP2pConnection_reserved_stubs> {
public:
    explicit test_connection(IAsynTcpSocket* socket) : _socket(socket) { _socket->AddRef(); }
    std::uint32_t timeout = 0;

    HRESULT QueryInterface(const IID& iid, void** out) override {
        // A request for the stream is answered by the socket itself, not by this object. When the
        // connection was built on a tap, the caller thus gets the tap.
        if (iid == IID_IAsynTcpSocket) return _socket->QueryInterface(iid, out);
        if (iid == IID_IUnknown || iid == IID_IP2pConnection) {
            AddRef();
            *out = static_cast<IP2pConnection*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Receive(IAsynIoOperation* operation) override { return _socket->Receive(operation); }
    HRESULT GetTimeout(std::uint32_t* value) override {
        *value = timeout;
        return S_OK;
    }
    // The value is only stored for tests to read; no timer is started.
    HRESULT SetTimeout(std::uint32_t value) override {
        timeout = value;
        return S_OK;
    }
    HRESULT IsConnected() override { return S_OK; }

private:
    ~test_connection() override { _socket->Release(); }
    IAsynTcpSocket* _socket;
};

// A transfer layer whose outgoing connections are new TCP sockets of the
// host's I/O service, each behind a tap (the last one stays reachable).
class loopback_transfer_layer : public com_object<IP2pTransferLayer_reserved_stubs> {
public:
    // The capability and target of the latest Connect call, kept so that a test can check what was
    // asked for.
    std::uint8_t last_capability = 0;
    std::string last_target;
    // Holds a reference of its own, so a test can still read the sent bytes after the connection
    // is gone, until the next Connect or the end of this layer.
    tapped_socket* last_tap = nullptr;

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IP2pTransferLayer) {
            AddRef();
            *out = static_cast<IP2pTransferLayer*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // S_FALSE is a success code too, so a caller has to compare with S_OK to read this as "no".
    HRESULT IsFirewalled() override { return S_FALSE; }
    HRESULT GetLocalIp(std::uint32_t* ipv4) override {
        *ipv4 = inet_addr("127.0.0.1");
        return S_OK;
    }
    HRESULT GetPublicIp(std::uint32_t* ipv4) override { return GetLocalIp(ipv4); }
    HRESULT GetListenPort(std::uint16_t* port) override {
        *port = 0;
        return S_OK;
    }
    HRESULT GetNetworkType(std::uint32_t* type) override {
        *type = 0;
        return S_OK;
    }
    HRESULT GetLocalPeerId(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetMappedAddress(std::uint32_t*, std::uint16_t*) override { return E_FAIL; }
    HRESULT GetNetworkState(std::uint32_t* state) override {
        *state = 0;
        return S_OK;
    }
    HRESULT RegisterAcceptor(IP2pConnectionAcceptor*) override { return E_NOTIMPL; }
    HRESULT UnregisterAcceptor(IP2pConnectionAcceptor*) override { return E_NOTIMPL; }
    // Creates the socket and wraps it but connects nothing: the target is only noted, and the
    // stream still has to be connected through the socket interface. When the socket can't be
    // created, `out` isn't written and last_tap stays as it was.
    HRESULT Connect(std::uint32_t length, const char* target, std::uint8_t capability, IP2pConnection** out) override {
        // The target is taken by its length, so it needs no terminating zero.
        last_target.assign(target, length);
        last_capability = capability;
        IAsynTcpSocket* socket = nullptr;
        if (FAILED(asyn_io_service::service()->CreateTcpSocket(&socket))) return E_FAIL;
        // Drops this layer's hold on the earlier tap; a connection that still uses that tap has
        // its own reference.
        if (last_tap != nullptr) last_tap->Release();
        last_tap = new tapped_socket(socket);
        // The tap now holds the socket, so the creator's reference goes. The new connection adds a
        // second reference to the tap, beside the one in last_tap.
        socket->Release();
        *out = new test_connection(last_tap);
        return S_OK;
    }

private:
    ~loopback_transfer_layer() override {
        if (last_tap != nullptr) last_tap->Release();
    }
};

}  // namespace peer_link_test

namespace peer_link_test {

// A peer protocol handler on an accepted connection whose socket is
// scripted, on the host's real loop. Tests set up the peer, its file and
// the environment, then start() attaches the handler.
class scripted_link {
public:
    // Declared first and so destroyed last: the members below are gone before the loop is.
    real_loop loop;
    test_environment environment;
    test_peer peer;
    test_file file;
    recording_listener listener;
    scripted_socket* socket = nullptr;
    test_connection* connection = nullptr;
    std::unique_ptr<emule_p2p_tcp_handler> handler;

    // Only fills in data; no socket or handler exists until start(), so a test can still change
    // these values.
    scripted_link() {
        environment.local.user_hash = emule_hash_of(1);
        environment.local.client_id = inet_addr("127.0.0.1");
        environment.local.port = 4662;
        file.hash = hash_of(7);
        file.size = 1000000;
        file.name = "movie.avi";
        peer.file = &file;
    }
    ~scripted_link() {
        // The teardown runs on the loop, where the handler and its sockets work. The handler goes
        // first, while the connection, environment, peer and listener it was given still exist.
        // The null checks cover a link that was never started.
        loop.on_loop([&] {
            handler.reset();
            if (connection != nullptr) connection->Release();
            if (socket != nullptr) socket->Release();
        });
    }
    scripted_link(const scripted_link&) = delete;
    scripted_link& operator=(const scripted_link&) = delete;

    // To be called once, as a second call would overwrite the two raw pointers without releasing
    // them. The link keeps the creator's reference on both, so tests can go on reading the socket
    // after the handler has let go.
    void start() {
        loop.on_loop([&] {
            socket = new scripted_socket(asyn_io_service::service());
            connection = new test_connection(socket);
            handler = std::make_unique<emule_p2p_tcp_handler>(&environment);
            // Set before attach, so that events raised while attaching are recorded too.
            handler->set_listener(&listener);
            handler->attach(&peer, connection);
        });
    }

    // Runs `work` on the loop and waits (bounded) for an event that `until`
    // accepts; true when one came.
    bool run_until(const std::function<void()>& work, const std::function<bool(const event&)>& until) {
        std::promise<void> done;
        std::future<void> seen = done.get_future();
        bool fired = false;
        loop.on_loop([&] {
            // Installed before `work` runs, since `work` may raise the awaited event itself.
            listener.react = [&](const event& e) {
                // The flag lets just the first match through, because setting a promise twice
                // throws.
                if (!fired && until(e)) {
                    fired = true;
                    done.set_value();
                }
            };
            work();
        });
        const bool ok = ready(seen);
        // `react` refers to locals of this call, so it must be removed before returning, above all
        // after a timeout, when a late event could still come.
        loop.on_loop([&] { listener.react = nullptr; });
        return ok;
    }

    // Feeds `bytes` to the socket in pieces of at most `piece` bytes and
    // waits for an event that `until` accepts.
    bool feed_until(const std::string& bytes, std::size_t piece, const std::function<bool(const event&)>& until) {
        return run_until([&] { socket->feed(bytes, piece); }, until);
    }

    // Every sent packet, cut from the socket's stream.
    std::vector<frame> sent_frames() {
        std::vector<frame> frames;
        // The stream is read on the loop, where sends append to it, so a copy is never taken in
        // the middle of a send.
        loop.on_loop([&] { frames = frames_of(socket->sent()); });
        return frames;
    }
};

// A second handler on the loop of a scripted link, on a scripted accepted
// connection of its own, sharing the link's environment.
class second_handler {
public:
    // Has no file unless the test sets one.
    test_peer peer;
    recording_listener listener;
    scripted_socket* socket = nullptr;
    std::unique_ptr<emule_p2p_tcp_handler> handler;

    // Keeps a reference to the link and uses its loop, so the link must be started on no
    // particular condition but must outlive this object; declaring this one after the link ensures
    // that.
    explicit second_handler(scripted_link& link) : _link(link) {
        _link.loop.on_loop([&] {
            socket = new scripted_socket(asyn_io_service::service());
            _connection = new test_connection(socket);
            handler = std::make_unique<emule_p2p_tcp_handler>(&_link.environment);
            handler->set_listener(&listener);
            handler->attach(&peer, _connection);
        });
    }
    ~second_handler() {
        _link.loop.on_loop([&] {
            // The same order as in the link: the handler first, then the connection and the socket
            // it was using.
            handler.reset();
            _connection->Release();
            socket->Release();
        });
    }
    second_handler(const second_handler&) = delete;
    second_handler& operator=(const second_handler&) = delete;

    // Feeds a queue rank of `rank` and waits for the first queue rank
    // event: the connection is then ready.
    bool make_ready(std::uint32_t rank) {
        std::promise<void> done;
        auto seen = done.get_future();
        bool fired = false;
        _link.loop.on_loop([&] {
            listener.react = [&](const event& e) {
                if (!fired && e.name == "queue_rank") {
                    fired = true;
                    done.set_value();
                }
            };
            // The piece size is far above the packet's 10 bytes, so one receive can take it whole.
            socket->feed(packet_bytes(0xE3, 0x5C, le32(rank)), 1 << 20);
        });
        const bool ok = ready(seen);
        _link.loop.on_loop([&] { listener.react = nullptr; });
        return ok;
    }

    // Every packet this handler sent.
    std::vector<frame> sent_frames() {
        std::vector<frame> frames;
        _link.loop.on_loop([&] { frames = frames_of(socket->sent()); });
        return frames;
    }

private:
    scripted_link& _link;
    test_connection* _connection = nullptr;
};

// Listens on 127.0.0.1 and attaches the first accepted connection to a new
// handler in `target`, with the given environment, peer and listener; with
// `tap`, the connection's sends are kept in `tapped`.
class accepting_handler : public asyn_io_handler {
public:
    accepting_handler(std::unique_ptr<emule_p2p_tcp_handler>& target, emule_p2p_environment& environment,
                      emule_p2p_peer& peer, emule_p2p_listener& listener, bool tap = false)
        : _target(target), _environment(environment), _peer(peer), _listener_ref(listener), _tap(tap) {
        // Port 0 lets the system choose a free port, which is then read back for the test to
        // connect to. If it can't be read, `port` stays 0.
        _listener.listen(inet_addr("127.0.0.1"), 0, 1);
        socket_address address{};
        if (_listener.get_local_address(address)) port = ntohs(address.port);
        // The one accept that is ever started; on_complete doesn't start another, so later
        // connections are not picked up.
        _listener.accept(create_operation(0));
    }
    ~accepting_handler() override {
        _listener.close();
        // The tap was made on accept and its first reference belongs to this object.
        if (tapped != nullptr) tapped->Release();
    }
    void on_complete(asyn_io_operation* operation) override {
        // The socket is taken out before the operation that carries it is released.
        IAsynTcpSocket* socket = asyn_tcp_listener::get_accepted_socket(operation);
        release_operation(operation);
        // Without an accepted socket nothing is built, and the target stays as it was.
        if (socket == nullptr) return;
        IAsynTcpSocket* stream = socket;
        if (_tap) {
            tapped = new tapped_socket(socket);
            stream = tapped;
        }
        auto* connection = new test_connection(stream);
        // The connection holds the stream, directly or through the tap, so the accepted socket's
        // own reference can go.
        socket->Release();
        // The handler is created here, on accept, so a test must wait for an event before it uses
        // the target.
        _target = std::make_unique<emule_p2p_tcp_handler>(&_environment);
        _target->set_listener(&_listener_ref);
        _target->attach(&_peer, connection);
        // Comes after attach, so the connection still exists when the handler is given it.
        connection->Release();
    }
    // In host byte order, unlike the port field of the socket address it was read from.
    std::uint16_t port = 0;
    tapped_socket* tapped = nullptr;

private:
    // This and the next three are references to the caller's objects, which must outlive this one.
    std::unique_ptr<emule_p2p_tcp_handler>& _target;
    emule_p2p_environment& _environment;
    emule_p2p_peer& _peer;
    emule_p2p_listener& _listener_ref;
    bool _tap;
    asyn_tcp_listener _listener;
};

// Waits for an event of that name (and, when given, that first argument).
inline std::function<bool(const event&)> event_named(const std::string& name) {
    // The name is captured by value, because the returned function outlives the argument, often a
    // temporary string.
    return [name](const event& e) { return e.name == name; };
}
inline std::function<bool(const event&)> event_named(const std::string& name, std::uint64_t a) {
    // Compares the first number only: with "queue_rank" and 5 it accepts a rank of 5 and passes
    // over a rank of 6.
    return [name, a](const event& e) { return e.name == name && e.a == a; };
}

}  // namespace peer_link_test
