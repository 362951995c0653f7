/*
 * Runs the streaming MD4, MD5 and SHA-1 contexts and the one-shot md4 over known, random and very
 * long messages and compares the digests as hex text. The helpers at the top push a whole message
 * through a fresh context in chunks, so most tests come down to comparing strings. The plain mode
 * is held against published digests and outside programs, and then serves as the reference for the
 * background mode, in which updates can leave bytes queued that finish must still cover. The last
 * tests deal with the queued count, the progress hook and contexts used from several threads.
 */
#include "platform/hash/hash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "unit/platform/hash/md4_test_vectors.h"

namespace {

// The array is taken by reference so that N comes from its type; a bare pointer does not compile
// here, and the digest length cannot get lost.
template <std::size_t N>
std::string to_hex(const std::uint8_t (&digest)[N]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : digest) {
        // The high half of the byte comes first: 0xa4 gives digits[10], 'a', and then digits[4],
        // '4'.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Goes through the one-call md4 with no context, so a comparison with md4_stream_hex sets two
// entry points against each other.
std::string md4_hex(const std::string& data) {
    std::uint8_t out[md4_digest_size];
    md4(data.data(), data.size(), out);
    return to_hex(out);
}

// In the background mode when background is set.
std::string md4_stream_hex(const void* data, std::size_t length, std::size_t chunk, bool background = false) {
    md4_context ctx;
    // Set before the first update, so the whole message goes through the chosen mode.
    md4_set_background(&ctx, background);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The last piece is cut to what is left: length 10 with chunk 4 gives updates of 4, 4 and 2
    // bytes. A length of zero makes no update at all, and finish then works on an untouched
    // context. chunk must not be zero, or done would never advance.
    for (std::size_t done = 0; done < length; done += chunk)
        md4_update(&ctx, bytes + done, std::min(chunk, length - done));
    std::uint8_t out[md4_digest_size];
    md4_finish(&ctx, out);
    return to_hex(out);
}

// Takes no background flag; MD5 is tested here as a plain stream only.
std::string md5_stream_hex(const void* data, std::size_t length, std::size_t chunk) {
    md5_context ctx;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length; done += chunk)
        md5_update(&ctx, bytes + done, std::min(chunk, length - done));
    std::uint8_t out[md5_digest_size];
    md5_finish(&ctx, out);
    return to_hex(out);
}

// In the background mode when background is set.
std::string sha1_stream_hex(const void* data, std::size_t length, std::size_t chunk, bool background = false) {
    sha1_context ctx;
    sha1_set_background(&ctx, background);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length; done += chunk)
        sha1_update(&ctx, bytes + done, std::min(chunk, length - done));
    std::uint8_t out[sha1_digest_size];
    sha1_finish(&ctx, out);
    return to_hex(out);
}

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failing digest comes back
    // with the same bytes on the next run.
    std::mt19937 generator(seed);
    std::vector<unsigned char> data(size);
    // Each draw has 32 bits, of which the cast keeps the low eight.
    for (auto& b : data) b = static_cast<unsigned char>(generator());
    return data;
}

struct vector_case {
    const char* message;
    const char* digest;
};

// RFC 1321, appendix A.5.
const vector_case md5_vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(hash, md4_matches_rfc_1320_one_shot_and_streaming) {
    for (const auto& v : rfc_1320_vectors) {
        const std::string message = v.message;
        EXPECT_EQ(md4_hex(message), v.digest) << '"' << message << '"';
        // One byte per update makes the context gather every block itself; the 80-digit message
        // also carries it over a 64-byte block edge.
        EXPECT_EQ(md4_stream_hex(message.data(), message.size(), 1), v.digest) << '"' << message << '"';
    }
}

TEST(hash, md5_matches_rfc_1321) {
    for (const auto& v : md5_vectors) {
        const std::string message = v.message;
        // The 80-digit message arrives as one full block and a rest of 16 bytes.
        EXPECT_EQ(md5_stream_hex(message.data(), message.size(), 64), v.digest) << '"' << message << '"';
        // 3 does not divide 64, so in the 80-digit message the 22nd update brings bytes 63 to 65,
        // counted from 0, and straddles two blocks.
        EXPECT_EQ(md5_stream_hex(message.data(), message.size(), 3), v.digest) << '"' << message << '"';
    }
}

TEST(hash, sha1_matches_fips_180_examples) {
    const std::string abc = "abc";
    EXPECT_EQ(sha1_stream_hex(abc.data(), abc.size(), abc.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Guards the literal against a typing slip. At 56 bytes the padding byte and the 8-byte length
    // no longer fit in the first block (56 + 1 + 8 = 65), so the padding spills into a second one.
    ASSERT_EQ(two_blocks.size() * 8, 448u);
    EXPECT_EQ(sha1_stream_hex(two_blocks.data(), two_blocks.size(), two_blocks.size()),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1000000 is 15625 * 64, so the message ends on a block edge and the padding takes a block of
    // its own.
    const std::string million_a(1000000, 'a');
    EXPECT_EQ(sha1_stream_hex(million_a.data(), million_a.size(), million_a.size()),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // 1000 is 15 * 64 + 40, so the first update leaves 40 bytes waiting for the next one.
    EXPECT_EQ(sha1_stream_hex(million_a.data(), million_a.size(), 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Chunk sizes around the 64-byte block, so that updates start and end at
// every offset within a block.
TEST(hash, any_chunking_gives_the_whole_message_digest) {
    // 200003 is 3125 * 64 + 3, which leaves a short tail for finish to pad.
    const auto data = random_bytes(200003, 1);
    const std::string md4_whole = md4_stream_hex(data.data(), data.size(), data.size());
    const std::string md5_whole = md5_stream_hex(data.data(), data.size(), data.size());
    const std::string sha1_whole = sha1_stream_hex(data.data(), data.size(), data.size());
    std::uint8_t one_shot[md4_digest_size];
    md4(data.data(), data.size(), one_shot);
    // Ties the one-shot digest to the streamed one, so the loop below also vouches for md4 on a
    // long message.
    EXPECT_EQ(to_hex(one_shot), md4_whole);
    // The range runs from 200003 single-byte updates to four updates with 65537, the last of them
    // 3392 bytes long.
    for (const std::size_t chunk : {1u, 3u, 7u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4095u, 65537u}) {
        EXPECT_EQ(md4_stream_hex(data.data(), data.size(), chunk), md4_whole) << "chunk " << chunk;
        EXPECT_EQ(md5_stream_hex(data.data(), data.size(), chunk), md5_whole) << "chunk " << chunk;
        EXPECT_EQ(sha1_stream_hex(data.data(), data.size(), chunk), sha1_whole) << "chunk " << chunk;
    }
}

TEST(hash, finish_and_starts_begin_a_new_message) {
    const std::string abc = "abc";
    md4_context md4_ctx;
    // Four bytes do not fill a block, so they are still pending in the context when starts has to
    // drop them.
    md4_update(&md4_ctx, "junk", 4);
    md4_starts(&md4_ctx);
    // A null pointer with length zero must be accepted and leave the message as it is.
    md4_update(&md4_ctx, nullptr, 0);
    md4_update(&md4_ctx, abc.data(), abc.size());
    std::uint8_t md4_out[md4_digest_size];
    md4_finish(&md4_ctx, md4_out);
    EXPECT_EQ(to_hex(md4_out), "a448017aaf21d8525fc10ae87aa6729d");
    // Nothing was fed since the last finish, so this must be the digest of the empty message. It
    // shows that finish itself begins a new message, with no call to starts.
    md4_finish(&md4_ctx, md4_out);
    EXPECT_EQ(to_hex(md4_out), "31d6cfe0d16ae931b73c59d7e0c089c0");

    md5_context md5_ctx;
    md5_update(&md5_ctx, "junk", 4);
    md5_starts(&md5_ctx);
    md5_update(&md5_ctx, abc.data(), abc.size());
    std::uint8_t md5_out[md5_digest_size];
    md5_finish(&md5_ctx, md5_out);
    EXPECT_EQ(to_hex(md5_out), "900150983cd24fb0d6963f7d28e17f72");
    // The same rule seen from the other side: the context is fed again straight after finish and
    // must give the digest of "abc" alone.
    md5_update(&md5_ctx, abc.data(), abc.size());
    md5_finish(&md5_ctx, md5_out);
    EXPECT_EQ(to_hex(md5_out), "900150983cd24fb0d6963f7d28e17f72");

    sha1_context sha1_ctx;
    sha1_update(&sha1_ctx, "junk", 4);
    sha1_starts(&sha1_ctx);
    sha1_update(&sha1_ctx, abc.data(), abc.size());
    std::uint8_t sha1_out[sha1_digest_size];
    sha1_finish(&sha1_ctx, sha1_out);
    EXPECT_EQ(to_hex(sha1_out), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // As for MD4 above, a second finish gives the empty message's digest.
    sha1_finish(&sha1_ctx, sha1_out);
    EXPECT_EQ(to_hex(sha1_out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The first word of what command prints, or "" when it cannot run.
std::string first_word_of(const std::string& command) {
    // popen hands the command to a shell, so a missing program does not fail here; it shows later
    // as a non-zero exit status.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    // The pipe is closed before the result is looked at, so the child is waited for even when it
    // printed nothing.
    const int status = ::pclose(pipe);
    if (!got || status != 0) return "";
    std::string text = line;
    // Without a separator find_first_of returns npos, and substr then keeps the whole line.
    return text.substr(0, text.find_first_of(" \t\n"));
}

// Puts the same random bytes in a temporary file, for an outside program to read, and in memory,
// for the contexts under test. GoogleTest builds a new fixture for each test, so each test writes
// a file of its own.
class hash_cross_check : public ::testing::Test {
protected:
    void SetUp() override {
        const char* folder = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. The six X's must end the name, because mkstemp
        // overwrites them in place with the characters that make it unique.
        _path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/kp_hash_XXXXXX";
        const int fd = ::mkstemp(_path.data());
        // A fatal failure in SetUp keeps the test body from running, so no digest is compared over
        // a missing file.
        ASSERT_GE(fd, 0);
        // 48 MiB and 13 bytes: several 9728000-byte parts and a ragged tail.
        _data = random_bytes(48 * 1024 * 1024 + 13, 7);
        // A short write fails here as well as an error does; the outside program would otherwise
        // hash a different message.
        ASSERT_EQ(::write(fd, _data.data(), _data.size()), static_cast<ssize_t>(_data.size()));
        ::close(fd);
    }
    void TearDown() override { ::unlink(_path.c_str()); }

    std::string _path;
    std::vector<unsigned char> _data;
};

TEST_F(hash_cross_check, md5_and_sha1_agree_with_python_hashlib) {
    // The script uses single quotes inside because the shell gets it wrapped in double quotes. The
    // algorithm and the file name arrive as arguments, so one script serves both digests.
    const std::string script =
        "import hashlib,sys; d=open(sys.argv[2],'rb').read(); print(hashlib.new(sys.argv[1],d).hexdigest())";
    const std::string md5_expected = first_word_of("python3 -c \"" + script + "\" md5 " + _path);
    const std::string sha1_expected = first_word_of("python3 -c \"" + script + "\" sha1 " + _path);
    // An empty answer means that the program could not run, which skips the test instead of
    // failing it.
    if (md5_expected.empty() || sha1_expected.empty()) GTEST_SKIP() << "python3 with hashlib is not available";
    // 50331661 bytes make five full updates of 9728000 and a last one of 1691661.
    EXPECT_EQ(md5_stream_hex(_data.data(), _data.size(), 9728000), md5_expected);
    EXPECT_EQ(sha1_stream_hex(_data.data(), _data.size(), 184320), sha1_expected);
    // 768 background updates of 65536 bytes, then one of 13.
    EXPECT_EQ(sha1_stream_hex(_data.data(), _data.size(), 65536, true), sha1_expected);
    // The whole message in a single background update.
    EXPECT_EQ(sha1_stream_hex(_data.data(), _data.size(), _data.size(), true), sha1_expected);
}

TEST_F(hash_cross_check, md4_agrees_with_rhash) {
    // The doubled backslash leaves \n for rhash to turn into a line end, and the single quotes
    // keep the shell away from the format.
    const std::string expected = first_word_of("rhash --md4 --printf='%{md4}\\n' " + _path + " 2>/dev/null");
    if (expected.empty()) GTEST_SKIP() << "rhash --md4 is not available";
    std::uint8_t one_shot[md4_digest_size];
    md4(_data.data(), _data.size(), one_shot);
    EXPECT_EQ(to_hex(one_shot), expected);
    EXPECT_EQ(md4_stream_hex(_data.data(), _data.size(), 9728000), expected);
    EXPECT_EQ(md4_stream_hex(_data.data(), _data.size(), 65536, true), expected);
}

TEST(hash_background, matches_the_published_vectors) {
    for (const auto& v : rfc_1320_vectors) {
        const std::string message = v.message;
        // The empty vector makes no update, so finish must also work on a background context that
        // was never given a byte.
        EXPECT_EQ(md4_stream_hex(message.data(), message.size(), 1, true), v.digest) << '"' << message << '"';
        // Only the 80-digit message needs two updates here; the others fit in one.
        EXPECT_EQ(md4_stream_hex(message.data(), message.size(), 64, true), v.digest) << '"' << message << '"';
    }
    const std::string abc = "abc";
    EXPECT_EQ(sha1_stream_hex(abc.data(), abc.size(), 1, true), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::string million_a(1000000, 'a');
    EXPECT_EQ(sha1_stream_hex(million_a.data(), million_a.size(), 1000, true),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_stream_hex(million_a.data(), million_a.size(), million_a.size(), true),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// One MD4 and two SHA-1 contexts in the background mode, fed the same bytes
// (as copies, or as views of shared bytes for the MD4 and the second SHA-1)
// at random split points (from single bytes to more than the queue limit),
// with messages ended by finish and dropped by starts at random places; each
// digest must equal the plain mode's over the same message.
TEST(hash_background, random_splits_give_the_plain_digests) {
    // Sized from the queue limit, so there is room for single updates longer than the limit
    // whatever its value is.
    const auto data = random_bytes(2 * hash_background_queue_limit + 12345, 3);
    const hash_shared_bytes whole = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 generator(seed);
        md4_context md4_ctx;
        // Both SHA-1 contexts get the same message, but sha1_a is fed by copies only, so a
        // difference between them points at the shared views.
        sha1_context sha1_a, sha1_b;
        md4_set_background(&md4_ctx, true);
        sha1_set_background(&sha1_a, true);
        sha1_set_background(&sha1_b, true);
        std::size_t message_start = 0;
        int messages = 0;
        for (std::size_t done = 0; done < data.size();) {
            const std::size_t lengths[] = {1, 63, 4096, 65536, 184320, hash_background_queue_limit + 100};
            // Picks an upper bound first and then a length from 1 to that bound, which keeps short
            // updates frequent beside huge ones: a bound of 63 gives 1 to 63, and the largest
            // gives up to the queue limit plus 100. Without the + 1 a length of zero could come up
            // and done would stand still.
            std::size_t n = generator() % lengths[generator() % (sizeof lengths / sizeof lengths[0])] + 1;
            n = std::min(n, data.size() - done);
            sha1_update(&sha1_a, data.data() + done, n);
            // Drawn anew for each update, so copies and views land in one message in a random
            // order.
            if (generator() % 2 == 0) {
                md4_update(&md4_ctx, data.data() + done, n);
                sha1_update(&sha1_b, data.data() + done, n);
            } else {
                // Views of one shared copy, queued beside copies.
                const hash_shared_bytes piece =
                    std::make_shared<const std::vector<std::uint8_t>>(data.begin() + done, data.begin() + done + n);
                // piece goes out of scope at the end of this block, so from then on the test no
                // longer keeps these bytes alive for the context.
                md4_update_shared(&md4_ctx, piece, 0, n);
                // Here the view starts at an offset, done, in one long buffer, whereas the MD4
                // view starts at 0 in a buffer of its own.
                sha1_update_shared(&sha1_b, whole, done, n);
            }
            done += n;
            // 0 drops the message, 1 finishes it and the other fourteen values carry on, so a
            // message spans about eight updates on average.
            const unsigned action = generator() % 16;
            // This is tested before the end of the data, so a drop on the very last update ends
            // the loop with nothing left to finish.
            if (action == 0) {
                md4_starts(&md4_ctx);
                sha1_starts(&sha1_a);
                sha1_starts(&sha1_b);
                message_start = done;
            } else if (action == 1 || done == data.size()) {
                const std::size_t length = done - message_start;
                std::uint8_t md4_out[md4_digest_size], sha1_a_out[sha1_digest_size], sha1_b_out[sha1_digest_size];
                md4_finish(&md4_ctx, md4_out);
                sha1_finish(&sha1_a, sha1_a_out);
                sha1_finish(&sha1_b, sha1_b_out);
                const unsigned char* message = data.data() + message_start;
                // The helper is called without its background flag, so the reference comes from
                // the plain mode in one update.
                EXPECT_EQ(to_hex(md4_out), md4_stream_hex(message, length, length)) << "seed " << seed;
                EXPECT_EQ(to_hex(sha1_a_out), sha1_stream_hex(message, length, length)) << "seed " << seed;
                EXPECT_EQ(to_hex(sha1_b_out), to_hex(sha1_a_out)) << "seed " << seed;
                message_start = done;
                ++messages;
            }
        }
        // At least two finished messages are needed to show that a context can be used again after
        // finish in the background mode.
        EXPECT_GT(messages, 1);
    }
}

// Switching the mode keeps the running message; a context destroyed with
// bytes still queued goes quietly.
TEST(hash_background, switching_the_mode_keeps_the_message) {
    const auto data = random_bytes(3 * 1000 * 1000, 5);
    const std::string expected = sha1_stream_hex(data.data(), data.size(), data.size());
    sha1_context ctx;
    sha1_update(&ctx, data.data(), 1000000);
    // The first switch comes 1000000 bytes into the message, exactly on a block edge.
    sha1_set_background(&ctx, true);
    // Asking for the mode already in force must change nothing.
    sha1_set_background(&ctx, true);
    sha1_update(&ctx, data.data() + 1000000, 1000000);
    // Bytes may still be queued at this point; they have to go into the digest ahead of the plain
    // update that follows, or the order of the message is lost.
    sha1_set_background(&ctx, false);
    sha1_update(&ctx, data.data() + 2000000, 500000);
    // 2500000 is 39062 * 64 + 32, so this switch happens with half a block pending, which must be
    // carried over.
    sha1_set_background(&ctx, true);
    sha1_update(&ctx, data.data() + 2500000, 500000);
    std::uint8_t out[sha1_digest_size];
    sha1_finish(&ctx, out);
    EXPECT_EQ(to_hex(out), expected);

    // Held by pointer so that the context can be destroyed at a chosen moment, right after the
    // update and without finish.
    auto queued = std::make_unique<md4_context>();
    md4_set_background(queued.get(), true);
    md4_update(queued.get(), data.data(), data.size());
    queued.reset();
}

// Callers on their own threads, each with its own contexts, share the pool.
// Finishes both contexts and compares their digests.
void expect_same_md4(md4_context* plain, md4_context* background) {
    std::uint8_t expected[md4_digest_size];
    std::uint8_t got[md4_digest_size];
    md4_finish(plain, expected);
    md4_finish(background, got);
    // Comparing the arrays themselves would compare addresses. The explicit lengths keep a zero
    // byte inside a digest from ending the string early.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got),
              std::string(reinterpret_cast<char*>(expected), sizeof expected));
}

TEST(hash_background, the_queued_bytes_can_be_asked_without_waiting_and_reach_zero_once_hashed) {
    const std::vector<std::uint8_t> data(8 << 20, 0x5a);
    md4_context plain;
    md4_update(&plain, data.data(), data.size());
    EXPECT_EQ(md4_background_queued(&plain), 0u);  // never queued in the plain mode

    md4_context background;
    md4_set_background(&background, true);
    EXPECT_EQ(md4_background_queued(&background), 0u);
    md4_update(&background, data.data(), data.size());
    // Asked while the worker runs: what is left, never more than was given.
    EXPECT_LE(md4_background_queued(&background), data.size());
    // The deadline turns a stalled worker into a failed check below instead of a test that never
    // ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (md4_background_queued(&background) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop has two ways out; this tells a drained queue from a deadline that ran out.
    EXPECT_EQ(md4_background_queued(&background), 0u);
    expect_same_md4(&plain, &background);
}

// A waiter in the way of an event loop: arms the flag, looks at the queued
// bytes, and sleeps only until the workers' hook says that more are hashed.
struct progress_waiter {
    // The state is static because the hook is a plain function without arguments and has no other
    // way to reach the waiter.
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<int> calls{0};
    static inline std::mutex mutex;
    static inline std::condition_variable told;
    static inline bool wake = false;

    static void hook() {
        // Counts every call, whether or not anyone is waiting.
        calls.fetch_add(1);
        // The relaxed load is a cheap way out when nobody waits. The exchange lets just one caller
        // through when several see the flag set, so one arming gives at most one wake-up.
        if (!armed.load(std::memory_order_relaxed) || !armed.exchange(false)) return;
        // wake changes under the mutex, so the notification cannot fall between the waiter's look
        // at wake and its going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        wake = true;
        told.notify_one();
    }
};

TEST(hash_background, the_progress_hook_tells_a_waiter_of_every_step_it_would_miss) {
    hash_set_background_progress_hook(&progress_waiter::hook);
    const std::vector<std::uint8_t> data(12 << 20, 0xa5);
    md4_context plain;
    // The same 12 MiB four times over, matching the four rounds fed to the background MD4 below.
    for (int round = 0; round < 4; ++round) md4_update(&plain, data.data(), data.size());
    sha1_context background_sha1;
    md4_context background;
    md4_set_background(&background, true);
    sha1_set_background(&background_sha1, true);
    int waits = 0;
    for (int round = 0; round < 4; ++round) {
        md4_update(&background, data.data(), data.size());
        sha1_update(&background_sha1, data.data(), data.size());
        // A wake-up only says that some bytes were hashed, perhaps for the other context, so each
        // pass arms the flag and asks both counts again.
        for (;;) {
            progress_waiter::armed.store(true, std::memory_order_relaxed);
            // Keeps the arming ahead of the reads of the counts. If the reads could come first,
            // the waiter might see an old count while the hook still saw the flag down, and would
            // sleep with nobody left to wake it. The workers need the matching order: count first,
            // then flag.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // Leaves the flag armed, so a later hook call may set wake with nobody waiting. The
            // next wait then returns at once and the loop simply asks again.
            if (md4_background_queued(&background) == 0 && sha1_background_queued(&background_sha1) == 0) break;
            std::unique_lock<std::mutex> lock(progress_waiter::mutex);
            // A lost wake-up shows as this wait running out.
            ASSERT_TRUE(
                progress_waiter::told.wait_for(lock, std::chrono::seconds(30), [] { return progress_waiter::wake; }));
            // Cleared while the lock is still held and before the next arming, so one wake-up does
            // not end two waits.
            progress_waiter::wake = false;
            ++waits;
        }
    }
    hash_set_background_progress_hook(nullptr);
    // With no wait at all the sleeping path would have gone untested.
    EXPECT_GT(waits, 0);
    // Each wait used up a call that had found the flag armed; the strict bound asks for at least
    // one more call that ended no wait.
    EXPECT_GT(progress_waiter::calls.load(), waits);
    expect_same_md4(&plain, &background);
    std::uint8_t digest[sha1_digest_size];
    sha1_finish(&background_sha1, digest);
}

TEST(hash_background, contexts_on_several_threads) {
    const auto data = random_bytes(5 * 1000 * 1000 + 7, 9);
    const std::string md4_expected = md4_stream_hex(data.data(), data.size(), data.size());
    const std::string sha1_expected = sha1_stream_hex(data.data(), data.size(), data.size());
    // Sized before the threads start, so each thread writes its own elements and no lock is
    // needed.
    std::vector<std::string> md4_results(6), sha1_results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < md4_results.size(); ++i) {
        // i is copied because the loop changes it while the threads run; everything else outlives
        // them through the join below.
        threads.emplace_back([&, i] {
            // Every thread has its own chunk size, from 1000 for the first to 21480 for the sixth,
            // so their updates do not run in step.
            md4_results[i] = md4_stream_hex(data.data(), data.size(), 1000 + 4096 * i, true);
            sha1_results[i] = sha1_stream_hex(data.data(), data.size(), 65536 + i, true);
        });
    }
    // The results may be read only after the join, which makes the threads' writes visible here.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < md4_results.size(); ++i) {
        EXPECT_EQ(md4_results[i], md4_expected) << "thread " << i;
        EXPECT_EQ(sha1_results[i], sha1_expected) << "thread " << i;
    }
}

}  // namespace
