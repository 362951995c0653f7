// Throughput of the peer protocol handler on whole packets, as the framing
// hands them over (no sockets): plain data packets of 8192 bytes (0xE3
// 0x46) through the size check, the hash check and on_data; compressed
// 61440-byte blocks (0xC5 0x40, text-like data, in packets of 8192
// compressed bytes) put together and inflated; and a 184320-byte upload
// block (text-like or random) compressed at level 9 and cut into packets. Each row prints the
// file data it moves per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_p2p_environment.h"
#include "emule/emule_p2p_file.h"
#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_peer.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_tag_list.h"

namespace {

// Shared by bench_file and the packets built below, so the hash in each packet matches the
// attached peer's file.
const kademlia_uint128 file_hash(0x5A);

class bench_file : public emule_p2p_file {
public:
    const kademlia_uint128& get_file_hash() const override { return file_hash; }
    // The constant is unsigned long long because a shift by 40 would overflow a 32-bit int.
    std::uint64_t get_file_size() const override { return 1ull << 40; }
    std::string get_file_name() const override { return "bench.avi"; }
    void get_part_status(std::vector<bool>& parts) const override { parts.clear(); }
    bool is_hash_set_complete() const override { return false; }
    std::uint32_t get_part_count() const override { return 0; }
    bool get_part_hash(std::uint32_t, kademlia_uint128&) const override { return false; }
    void set_part_hashes(const std::vector<kademlia_uint128>&) override {}
    std::uint32_t get_source_count() const override { return 0; }
};

class bench_peer : public emule_p2p_peer {
public:
    bench_file file;
    kademlia_uint128 hash;
    emule_tag_list tags{emule_tag_list::count_u32};

    std::uint32_t get_client_id() const override { return 0x0100007F; }
    void set_client_id(std::uint32_t) override {}
    const kademlia_uint128& get_user_hash() const override { return hash; }
    void set_user_hash(const kademlia_uint128&) override {}
    std::uint32_t get_ip() const override { return 0x0100007F; }
    void set_ip(std::uint32_t) override {}
    std::uint16_t get_port() const override { return 4662; }
    void set_port(std::uint16_t) override {}
    void set_server_ip(std::uint32_t) override {}
    void set_server_port(std::uint16_t) override {}
    const emule_tag_list& get_tags() const override { return tags; }
    void set_tag(const emule_tag& tag) override { tags.set(tag); }
    bool is_same_lan() const override { return false; }
    emule_p2p_file* get_file() override { return &file; }
    void set_peer_parts(const std::vector<bool>&) override {}
};

// Counts the bytes that reach on_data, not the bytes fed in, so a packet the handler drops adds
// nothing to the reported rate.
class counting_listener : public emule_p2p_null_listener {
public:
    std::uint64_t bytes = 0;
    void on_data(emule_p2p_peer*, std::uint64_t, const std::uint8_t*, std::uint32_t length) override {
        bytes += length;
    }
};

// Lowest byte first, whatever the byte order of the host: 8192 is 0x2000 and becomes 00 20 00 00.
std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// The fixed seed gives the same text on every run, so compression work is comparable between runs.
// Words are appended until the length is reached or passed, then the last one is cut to fit.
std::string text_block(std::size_t length) {
    static const char* words[] = {"the ", "peer ", "sends ", "part ", "data ", "over ", "tcp ", "\n"};
    std::mt19937 generator(7);
    std::string bytes;
    while (bytes.size() < length) bytes += words[generator() % 8];
    bytes.resize(length);
    return bytes;
}

// Header and body are kept apart because on_packet takes them as two buffers. The header is one
// protocol byte and a four-byte length; the body starts with the opcode.
struct packet {
    std::uint8_t header[5];
    std::string body;
};

// The length in the header covers the opcode as well as the fields, since it is taken from the
// finished body: 8216 bytes of fields make a body of 8217, stored as 19 20 00 00.
packet make_packet(std::uint8_t protocol, std::uint8_t opcode, const std::string& fields) {
    packet p;
    p.body = std::string(1, static_cast<char>(opcode)) + fields;
    p.header[0] = protocol;
    const std::string size = le32(static_cast<std::uint32_t>(p.body.size()));
    for (int i = 0; i < 4; ++i) p.header[1 + i] = static_cast<std::uint8_t>(size[i]);
    return p;
}

// Expects the total over all iterations, not the bytes of one; the library divides it by the
// measured time.
void report(benchmark::State& state, std::uint64_t bytes) { state.SetBytesProcessed(static_cast<std::int64_t>(bytes)); }

void plain_data_packets(benchmark::State& state) {
    bench_peer peer;
    counting_listener listener;
    emule_p2p_tcp_handler handler;
    // The handler keeps working with the listener and the peer during the loop, so both are
    // declared before it and are destroyed after it.
    handler.set_listener(&listener);
    handler.attach(&peer, nullptr);
    // The two numbers after the hash, 0 and 8192, agree with the 8192 data bytes that follow;
    // change them together. The packet is built once, outside the timed loop, and every iteration
    // feeds the same one.
    const packet p = make_packet(0xE3, 0x46, file_hash.to_string() + le32(0) + le32(8192) + std::string(8192, 'd'));
    const auto* body = reinterpret_cast<const std::uint8_t*>(p.body.data());
    for (auto _ : state) handler.on_packet(p.header, 5, body, p.body.size());
    report(state, listener.bytes);
}
BENCHMARK(plain_data_packets);

void compressed_blocks(benchmark::State& state) {
    bench_peer peer;
    counting_listener listener;
    emule_p2p_tcp_handler handler;
    handler.set_listener(&listener);
    handler.attach(&peer, nullptr);
    // Asks for the same 61440 bytes at offset 0 that the packets below carry; the other two ranges
    // are left empty.
    handler.send_request_parts(range(0, 61440), range(), range());
    const std::string block = text_block(61440);
    // compressBound gives the worst-case size, so compress2 cannot run out of room. It then
    // overwrites length with the size really used, and packed is cut to that before it is sliced.
    uLongf length = compressBound(static_cast<uLong>(block.size()));
    std::string packed(length, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(block.data()),
              static_cast<uLong>(block.size()), 9);
    packed.resize(length);
    std::vector<packet> packets;
    // Every packet repeats start 0 and the total compressed size, not its own place in the stream,
    // so the slices have to be fed in order. With 20000 compressed bytes they would be 8192, 8192
    // and 3616 long.
    for (std::size_t at = 0; at < packed.size(); at += 8192) {
        packets.push_back(make_packet(0xC5, 0x40,
                                      file_hash.to_string() + le32(0) +
                                          le32(static_cast<std::uint32_t>(packed.size())) + packed.substr(at, 8192)));
    }
    // One iteration feeds all slices of one block, so the packet count per iteration depends on
    // how well the text compressed.
    for (auto _ : state) {
        for (const packet& p : packets)
            handler.on_packet(p.header, 5, reinterpret_cast<const std::uint8_t*>(p.body.data()), p.body.size());
    }
    report(state, listener.bytes);
}
BENCHMARK(compressed_blocks);

// Argument 0: text-like data; 1: random bytes (as most shared files are).
void compress_upload_block(benchmark::State& state) {
    bench_peer peer;
    emule_p2p_tcp_handler handler;
    handler.attach(&peer, nullptr);
    std::string block = text_block(184320);
    // Overwrites the text in place, so both variants compress the same number of bytes. Each byte
    // is the low eight bits of a generator value, and the fixed seed repeats them on every run.
    if (state.range(0) == 1) {
        std::mt19937 generator(3);
        for (char& c : block) c = static_cast<char>(generator());
    }
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        handler.send_compressed_part(0, static_cast<std::uint32_t>(block.size()),
                                     reinterpret_cast<const std::uint8_t*>(block.data()), false);
        // Counts the input size before compression, as no listener is attached here to count; the
        // two rows therefore compare directly, however small the output gets.
        bytes += block.size();
    }
    report(state, bytes);
}
BENCHMARK(compress_upload_block)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
