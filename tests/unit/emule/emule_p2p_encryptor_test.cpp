/*
 * Exercises the encrypted peer handshake from both ends, first with two encryptors in memory and
 * then against a Python peer run as a child process. The connecting side makes its keys from both
 * user hashes and sends the handshake. The accepting side is seeded with its own user hash, is fed
 * those bytes and sends a reply, which the connecting side is fed in turn. Payload is encrypted
 * after the handshake or reply it follows, and must decrypt from the bytes that the handshake
 * reader left unread.
 */
#include "emule/emule_p2p_encryptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "emule/emule_package.h"
#include "unit/emule/wire_support.h"
#include "unit/runtime/temp_folder.h"

namespace {

// The two hashes are 16 bytes long and must differ: a responder seeded with this one has to refuse
// a handshake keyed for the other.
const std::string local_hash = from_hex("11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00");
const std::string peer_hash = from_hex("A0 0E 15 23 B4 0E 11 0E 6F 0E 22 33 44 55 0E 6F");

// Takes a copy and returns that same buffer, so the result is right only because the encryptor
// works in place; `out` and `length` are not looked at.
std::string encrypted(emule_encryptor& encryptor, std::string bytes) {
    std::uint8_t* out = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(encryptor.encrypt(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), out, length), 0);
    return bytes;
}

std::string decrypted(emule_encryptor& encryptor, std::string bytes) {
    std::uint8_t* out = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(encryptor.decrypt(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), out, length), 0);
    return bytes;
}

// Needs an encryptor without keys, because make_initiator_keys refuses to run again until reset.
std::string opening_handshake(emule_p2p_encryptor& initiator) {
    EXPECT_TRUE(initiator.make_initiator_keys(local_hash, peer_hash));
    emule_package packet;
    EXPECT_EQ(initiator.send_handshake(packet), 0);
    return stream_bytes(packet);
}

// Feeds `bytes` in pieces of the sizes `next_piece` gives; returns the
// result of the first feed that fails, or 0. `left` gets what the
// encryptor left unread.
template <class Piece>
int feed_in_pieces(emule_encryptor& encryptor, const std::string& bytes, Piece next_piece, std::string& left) {
    std::size_t at = 0;
    left.clear();
    while (at < bytes.size()) {
        // The lower bound of 1 keeps the loop moving if the callback gives 0; the upper bound
        // stops the last piece at the end of `bytes`.
        const std::size_t piece = std::min(bytes.size() - at, std::max<std::size_t>(1, next_piece()));
        std::string copy = bytes.substr(at, piece);  // the piece alone, in a buffer of its size
        emule_package packet(copy.data(), copy.size());
        const int result = encryptor.feed_handshake(packet);
        if (result != 0) return result;
        at += piece;
        if (encryptor.is_handshake_done()) {
            // Joins the unread tail of this piece to the bytes never fed. If a 5-byte piece holds
            // the last 2 handshake bytes, position is 2 and `left` starts with the other 3.
            left = copy.substr(packet.position()) + bytes.substr(at);
            return 0;
        }
        EXPECT_EQ(packet.remaining(), 0u) << "an unfinished handshake takes every byte it is given";
        EXPECT_GE(encryptor.bytes_needed(), 1u);
    }
    // Also reached when the bytes run out before the handshake ends, so callers must check
    // is_handshake_done as well as the result.
    return 0;
}

// Both roles complete in memory whatever the pieces, and the bytes that
// follow each handshake stay for the next layer.
TEST(emule_p2p_encryptor, handshake_completes_in_any_pieces) {
    // A fixed seed gives the same sequence of piece sizes each time the test is run.
    std::mt19937 random(7);
    struct mode {
        const char* name;
        std::size_t most;  // largest piece; 0 for everything at once
    };
    for (const mode& m : {mode{"one byte", 1}, mode{"a few bytes", 5}, mode{"random", 40}, mode{"all at once", 0}}) {
        for (int run = 0; run < 50; ++run) {
            // 1 << 20 exceeds the length of the streams used here, so feed_in_pieces cuts it down
            // to one piece. Otherwise the size runs from 1 to `most`, for example 1 to 40.
            auto piece = [&]() -> std::size_t { return m.most == 0 ? 1 << 20 : 1 + random() % m.most; };
            emule_p2p_encryptor initiator;
            emule_p2p_encryptor responder;
            // The responder's seed is its own user hash, the same one the initiator names as its
            // peer; with another seed the keys would not match.
            responder.set_key_seed(peer_hash);

            const std::string handshake = opening_handshake(initiator);
            const std::string request = encrypted(initiator, "first packet after the handshake");
            std::string left;
            ASSERT_EQ(feed_in_pieces(responder, handshake + request, piece, left), 0) << m.name;
            ASSERT_TRUE(responder.is_handshake_done()) << m.name;
            EXPECT_EQ(responder.bytes_needed(), 0u);
            EXPECT_EQ(responder.key_part(), initiator.key_part());
            // Succeeds only if both sides hold the same keys and `left` starts exactly at the
            // first byte after the padding.
            EXPECT_EQ(decrypted(responder, left), "first packet after the handshake") << m.name;

            ASSERT_TRUE(responder.replies_after_handshake());
            emule_package reply;
            ASSERT_EQ(responder.send_handshake_reply(reply), 0);
            // Encrypted after the reply is made, the order in which the two go on the wire.
            const std::string answer = encrypted(responder, "the answer");
            EXPECT_FALSE(initiator.replies_after_handshake());
            ASSERT_EQ(feed_in_pieces(initiator, stream_bytes(reply) + answer, piece, left), 0) << m.name;
            ASSERT_TRUE(initiator.is_handshake_done());
            EXPECT_EQ(decrypted(initiator, left), "the answer") << m.name;
        }
    }
}

// Reading exactly what bytes_needed asks for, as the socket wrapper does,
// ends exactly at the end of the handshake.
TEST(emule_p2p_encryptor, bytes_needed_walks_the_handshake_exactly) {
    for (int run = 0; run < 50; ++run) {
        emule_p2p_encryptor initiator;
        emule_p2p_encryptor responder;
        responder.set_key_seed(peer_hash);
        const std::string handshake = opening_handshake(initiator);
        ASSERT_GE(handshake.size(), emule_p2p_encryptor::min_handshake_size);
        ASSERT_LE(handshake.size(), emule_p2p_encryptor::max_handshake_size);

        std::size_t at = 0;
        int reads = 0;
        while (!responder.is_handshake_done()) {
            const std::size_t need = responder.bytes_needed();
            ASSERT_GE(need, 1u);
            // Asking beyond the handshake would make a socket reader wait for bytes the peer may
            // never send.
            ASSERT_LE(at + need, handshake.size());
            std::string piece = handshake.substr(at, need);
            emule_package packet(piece.data(), piece.size());
            ASSERT_EQ(responder.feed_handshake(packet), 0);
            EXPECT_EQ(packet.remaining(), 0u);
            at += need;
            // Ends the test at the fifth read, so an encryptor that never finishes cannot loop
            // forever.
            ASSERT_LT(++reads, 5);
        }
        EXPECT_EQ(at, handshake.size());
        // marker and key part; the encrypted fixed fields; the padding
        EXPECT_EQ(reads, 3);
    }
}

TEST(emule_p2p_encryptor, handshake_form) {
    // One run shows a single marker and a single padding length, so the ranges are checked over
    // many.
    for (int run = 0; run < 200; ++run) {
        emule_p2p_encryptor initiator;
        const std::string handshake = opening_handshake(initiator);
        const auto marker = static_cast<std::uint8_t>(handshake[0]);
        // The marker must not look like a plain protocol byte: the accepting side refuses E3, C5
        // and D4 in first place.
        EXPECT_NE(marker, 0x00);
        EXPECT_NE(marker, 0xC5);
        EXPECT_NE(marker, 0xD4);
        EXPECT_NE(marker, 0xE3);
        emule_stream in(handshake.data(), handshake.size());
        in.skip(1);
        EXPECT_EQ(in.read_u32(), initiator.key_part());
        // 12 bytes come before the padding: the marker, the 4-byte key part and 7 encrypted bytes.
        // A handshake of 13 bytes thus has 1 byte of padding, one of 27 has 15.
        const std::size_t padding = handshake.size() - 12;
        EXPECT_GE(padding, 1u);
        EXPECT_LE(padding, 15u);
    }
}

// A plain protocol byte, a wrong magic, or a reader without keys fails.
TEST(emule_p2p_encryptor, refuses_bad_handshakes) {
    for (const char* first : {"E3", "C5", "D4"}) {
        emule_p2p_encryptor responder;
        responder.set_key_seed(peer_hash);
        // A single byte is enough to be refused; the reader does not wait for the key part.
        const std::string bytes = from_hex(first);
        emule_package packet(bytes.data(), bytes.size());
        EXPECT_EQ(responder.feed_handshake(packet), emule_p2p_encryptor::error_handshake) << first;
        EXPECT_EQ(responder.feed_handshake(packet), emule_p2p_encryptor::error_handshake) << "stays failed";
    }

    // The handshake of a connection keyed for another user hash.
    emule_p2p_encryptor initiator;
    const std::string handshake = opening_handshake(initiator);
    emule_p2p_encryptor other;
    other.set_key_seed(local_hash);
    emule_package packet(handshake.data(), handshake.size());
    EXPECT_EQ(other.feed_handshake(packet), emule_p2p_encryptor::error_handshake);
    EXPECT_EQ(packet.position(), 12u) << "refused within the fixed fields";

    // A responder whose seed is not a user hash cannot make keys.
    emule_p2p_encryptor unseeded;
    unseeded.set_key_seed("short");
    // A new packet over the same bytes, since the first one has already been read up to position
    // 12.
    emule_package again(handshake.data(), handshake.size());
    EXPECT_EQ(unseeded.feed_handshake(again), emule_p2p_encryptor::error_handshake);
}

TEST(emule_p2p_encryptor, keys_are_made_once_and_checked) {
    emule_p2p_encryptor encryptor;
    std::uint8_t byte = 0;
    std::uint8_t* out = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(encryptor.encrypt(&byte, 1, out, length), emule_p2p_encryptor::error_no_cipher);
    EXPECT_EQ(encryptor.decrypt(&byte, 1, out, length), emule_p2p_encryptor::error_no_cipher);
    emule_package none;
    EXPECT_EQ(encryptor.send_handshake(none), emule_p2p_encryptor::error_encrypt);
    // A send that fails for want of keys leaves the packet empty.
    EXPECT_EQ(none.size(), 0u);

    // Hashes of the wrong length, here 5 and then 15 bytes, are refused and leave no key behind;
    // otherwise the valid call after them would fail too.
    EXPECT_FALSE(encryptor.make_initiator_keys("short", peer_hash));
    EXPECT_FALSE(encryptor.make_initiator_keys(local_hash, peer_hash.substr(1)));
    EXPECT_TRUE(encryptor.make_initiator_keys(local_hash, peer_hash));
    EXPECT_FALSE(encryptor.make_initiator_keys(local_hash, peer_hash)) << "a key exists";
    EXPECT_FALSE(encryptor.select_algorithm(1));
    EXPECT_TRUE(encryptor.select_algorithm(0));
    encryptor.reset();
    EXPECT_FALSE(encryptor.is_handshake_done());
    EXPECT_TRUE(encryptor.make_initiator_keys(local_hash, peer_hash)) << "reset frees the keys";
}

// Runs the independent Python peer; its JSON answer goes to `json`.
bool run_peer(const std::string& arguments, std::string& json) {
    // The shell splits this line, so arguments must be plain words. Payloads go as hex for that
    // reason: "hello from Python" would otherwise become three arguments.
    const std::string command = "python3 " KP_TEST_SOURCE_DIR "/tests/fixtures/emule_obfuscation_peer.py " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    json.clear();
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) json += buffer;
    // pclose gives the child's exit status, so a script that fails makes this false even if it
    // printed something; `json` then holds its output for the failure message.
    return ::pclose(pipe) == 0;
}

// Finds one value by text search, not by parsing: the key must be followed by a colon and one
// space, and the value must hold no comma or closing brace. A missing key gives "?".
std::string json_text(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "?";
    // The 4 counts two quotes, the colon and the space. In {"padding": 9} the match is at 1, so
    // the value begins at 1 + 7 + 4 = 12.
    std::size_t begin = at + key.size() + 4;
    std::size_t end = json.find_first_of(",}", begin);
    std::string value = json.substr(begin, end - begin);
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// a child process opens the file.
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Our connecting side against the Python accepting side.
TEST(emule_p2p_encryptor, python_peer_accepts_our_handshake) {
    temp_folder folder;
    emule_p2p_encryptor initiator;
    const std::string handshake = opening_handshake(initiator);
    write_file(folder / "in", handshake + encrypted(initiator, "hello from C++"));

    std::string json;
    // Python plays the peer here, so it gets peer_hash as its own user hash. The fixed padding of
    // 9 makes the length of its reply known.
    ASSERT_TRUE(run_peer("accept --user-hash " + lower_hex(peer_hash) + " --in " + (folder / "in") + " --out " +
                             (folder / "out") + " --padding 9 --payload " + lower_hex("hello from Python"),
                         json))
        << json;
    EXPECT_EQ(json_text(json, "ok"), "true") << json;
    EXPECT_EQ(json_text(json, "key_part"), std::to_string(initiator.key_part()));
    EXPECT_EQ(json_text(json, "marker"), std::to_string(static_cast<std::uint8_t>(handshake[0])));
    EXPECT_EQ(json_text(json, "supported"), "1");
    EXPECT_EQ(json_text(json, "preferred"), "0");
    EXPECT_EQ(json_text(json, "padding"), std::to_string(handshake.size() - 12));
    EXPECT_EQ(json_text(json, "payload"), lower_hex("hello from C++"));

    const std::string reply = read_whole_file(folder / "out");
    emule_package packet(reply.data(), reply.size());
    ASSERT_EQ(initiator.feed_handshake(packet), 0);
    ASSERT_TRUE(initiator.is_handshake_done());
    // The reply has 6 fixed bytes and 9 of padding, so reading stops at 15 and leaves the payload
    // in the packet.
    EXPECT_EQ(packet.position(), 4u + 1 + 1 + 9);
    EXPECT_EQ(decrypted(initiator, reply.substr(packet.position())), "hello from Python");
}

// The Python connecting side against our accepting side, with the padding
// lengths a peer may choose (none, and the most a byte can say).
TEST(emule_p2p_encryptor, python_peer_connects_to_us) {
    for (int padding : {0, 7, 255}) {
        temp_folder folder;
        std::string json;
        // The roles are swapped: local_hash now belongs to the accepting side, so Python names it
        // as its peer and our responder is seeded with it.
        ASSERT_TRUE(run_peer("connect --peer-hash " + lower_hex(local_hash) + " --out " + (folder / "hs") +
                                 " --padding " + std::to_string(padding) + " --payload " + lower_hex("from Python"),
                             json))
            << json;
        const std::string key_part = json_text(json, "key_part");
        const std::string handshake = read_whole_file(folder / "hs");

        emule_p2p_encryptor responder;
        responder.set_key_seed(local_hash);
        std::string left;
        // Each padding length gets its own repeatable sequence of pieces, from 1 to 9 bytes.
        std::mt19937 random(static_cast<unsigned>(padding));
        ASSERT_EQ(feed_in_pieces(
                      responder, handshake, [&] { return 1 + random() % 9; }, left),
                  0)
            << padding;
        ASSERT_TRUE(responder.is_handshake_done()) << padding;
        EXPECT_EQ(std::to_string(responder.key_part()), key_part);
        EXPECT_EQ(decrypted(responder, left), "from Python");

        emule_package reply;
        ASSERT_EQ(responder.send_handshake_reply(reply), 0);
        write_file(folder / "reply", stream_bytes(reply) + encrypted(responder, "from C++"));
        // This is a new process that keeps nothing from the connect run, so it is given the hash
        // and key part again to read the reply.
        ASSERT_TRUE(run_peer(
            "finish --peer-hash " + lower_hex(local_hash) + " --key-part " + key_part + " --in " + (folder / "reply"),
            json))
            << json;
        EXPECT_EQ(json_text(json, "ok"), "true") << json;
        EXPECT_EQ(json_text(json, "selected"), "0");
        EXPECT_EQ(json_text(json, "payload"), lower_hex("from C++"));
    }
}

}  // namespace
