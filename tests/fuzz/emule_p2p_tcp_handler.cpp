// Fuzz target for the peer protocol handler's dispatch of whole packets (as
// the framing hands them over), with the state that spans packets (the
// peer record, compressed blocks being put together).
//
// Input: one mode byte, then packets, each a protocol byte, a u16 body
// length (little-endian) and that many body bytes, opcode first. Mode bits:
// 0 the peer has no task, 1 its task is the placeholder (all-zero hash),
// 2 the peer supports large files, 3 the file is 5 GB instead of 1 MB.
// The file's hash is 10 11 12 ... 1F. The handler has asked for one block
// of 61440 bytes, so that compressed blocks are taken.
//
// Besides not crashing or reading outside the input, every event must carry
// what the handler promises: data inside the file and never more than one
// part, and the peer record never holds more tags than one hello may carry.
// Mode bit 4 makes the peer this client's Kad buddy and bit 5 makes this
// client a low id. The relay table stays within its limits, a callback is
// never followed to address 0, port 0 or this client's own address, and the
// NAT-traversal client is handed its fixed fields only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_tag_list.h"
#include "emule/nat_relay_table.h"
#include "tests/unit/emule/plain_peer.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

kademlia_uint128 file_hash() {
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    return kademlia_uint128(bytes);
}

class fuzz_file : public emule_p2p_file {
public:
    kademlia_uint128 hash = file_hash();
    std::uint64_t size = 1000000;

    const kademlia_uint128& get_file_hash() const override { return hash; }
    std::uint64_t get_file_size() const override { return size; }
    std::string get_file_name() const override { return "fuzz.avi"; }
    void get_part_status(std::vector<bool>& parts) const override { parts.assign(3, true); }
    bool is_hash_set_complete() const override { return true; }
    std::uint32_t get_part_count() const override { return 2; }
    bool get_part_hash(std::uint32_t part, kademlia_uint128& out) const override {
        out = kademlia_uint128(static_cast<std::uint8_t>(part));
        return part < 2;
    }
    void set_part_hashes(const std::vector<kademlia_uint128>& hashes) override { check(hashes.size() <= 0xFFFF); }
    std::uint32_t get_source_count() const override { return 3; }
};

class fuzz_peer : public plain_peer {
public:
    fuzz_peer() {
        client_id = 0x0100007F;
        ip = 0x0100007F;
        port = 4662;
    }

    emule_p2p_file* file = nullptr;

    void set_client_id(std::uint32_t value) override {
        check(value != 0);
        plain_peer::set_client_id(value);
    }
    void set_tag(const emule_tag& tag) override {
        check(!tag.is_empty());
        plain_peer::set_tag(tag);
        check(tags.size() <= 255);
    }
    emule_p2p_file* get_file() override { return file; }
    void set_peer_parts(const std::vector<bool>& parts) override { check(parts.size() < 28256); }
};

class fuzz_environment : public emule_p2p_environment {
public:
    fuzz_peer local;
    nat_relay_table relays;
    const emule_p2p_peer* buddy = nullptr;
    nat_relay_table* get_relay_table() override { return &relays; }
    void connect_callback_peer(std::uint32_t ip, std::uint16_t port) override {
        check(ip != 0 && port != 0 && ip != local.ip);
    }
    bool is_buddy(const emule_p2p_peer* peer) override { return peer == buddy; }
    void on_nat_packet(std::uint8_t type, const std::uint8_t* body, std::size_t length, std::uint32_t,
                       std::uint16_t) override {
        check(type == 0xE1 && length == 26);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < length; ++i) sum += body[i];
        _sink = sum;
    }
    void send_udp(std::uint32_t, std::uint16_t port, const std::string& bytes) override {
        check(port != 0 && bytes.size() == 2 + 16 + 16 + 4);
    }
    const emule_p2p_peer* get_local_peer() override { return &local; }
    bool get_logged_on_server(std::uint32_t& ip, std::uint16_t& port) override {
        ip = 0;
        port = 0;
        return false;
    }
    void on_handler_gone(emule_p2p_tcp_handler*) override {}

private:
    volatile std::uint32_t _sink = 0;
};

class checking_listener : public emule_p2p_null_listener {
public:
    const fuzz_file* file = nullptr;

    void on_data(emule_p2p_peer*, std::uint64_t start, const std::uint8_t* data, std::uint32_t length) override {
        check(data != nullptr || length == 0);
        check(length <= 9728000);
        if (file != nullptr) check(start <= file->size && length <= file->size - start);
        // Touches every byte, so that a pointer past its buffer shows.
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < length; ++i) sum += data[i];
        _sink = sum;
    }
    void on_aich_answer(emule_p2p_peer*, const std::uint8_t* data, std::uint32_t length) override {
        touch(data, length);
    }
    void on_public_key(emule_p2p_peer*, const std::uint8_t* key, std::uint32_t length) override {
        check(length < 250);
        touch(key, length);
    }
    void on_signature(emule_p2p_peer*, const std::uint8_t* signature, std::uint32_t length, std::uint8_t) override {
        check(length < 250);
        touch(signature, length);
    }
    void on_source_found(const std::string& file_hash, std::uint32_t source_type, std::uint32_t, std::uint16_t,
                         std::uint32_t, std::uint16_t, const std::string& user_hash, std::uint8_t, std::uint16_t,
                         std::uint32_t, std::uint16_t, const std::string&, const std::string&, std::uint8_t) override {
        check(file_hash.size() == 16 && source_type == 2 && (user_hash.empty() || user_hash.size() == 16));
    }
    void on_error(emule_p2p_peer*, std::uint32_t code, const std::string& text) override {
        check(code == 0 || (code >= 90000 && code <= 90012));
        check(!text.empty());
    }

private:
    void touch(const std::uint8_t* data, std::uint32_t length) {
        check(data != nullptr || length == 0);
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < length; ++i) sum += data[i];
        _sink = sum;
    }
    volatile std::uint32_t _sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    fuzz_environment environment;
    fuzz_file file;
    if (mode & 8) file.size = 5000000000ull;
    if (mode & 2) file.hash = kademlia_uint128();
    fuzz_peer peer;
    if (!(mode & 1)) peer.file = &file;
    if (mode & 4) peer.tags.set(emule_tag::make_u32(0xFE, 0x10));
    if (mode & 16) environment.buddy = &peer;
    if (mode & 32) environment.local.client_id = 5;
    checking_listener listener;
    if (peer.file != nullptr) listener.file = &file;

    emule_p2p_tcp_handler handler(&environment);
    handler.set_listener(&listener);
    handler.attach(&peer, nullptr);
    handler.send_request_parts(range(0, 61440), range(), range());
    check(handler.largest_requested_block() == 61440 || peer.file == nullptr);

    std::size_t at = 1;
    while (size - at >= 3) {
        const std::uint8_t protocol = data[at];
        const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        if (length == 0 || length > size - at) break;
        // The header as the framing passed it: protocol and u32 size.
        const std::uint8_t header[5] = {protocol, static_cast<std::uint8_t>(length),
                                        static_cast<std::uint8_t>(length >> 8), 0, 0};
        std::uint32_t body_length = 0;
        if (handler.parse_header(header, sizeof header, body_length)) {
            check(body_length == length);
            // A copy of exactly the body, so that a read past it shows.
            std::vector<std::uint8_t> body(data + at, data + at + length);
            handler.on_packet(header, sizeof header, body.data(), body.size());
        }
        at += length;
        check(environment.relays.size() <= nat_relay_table::max_records);
    }
    return 0;
}
