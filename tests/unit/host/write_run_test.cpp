#include "host/services/write_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "unit/host/io_test_support.h"
#include "unit/runtime/temp_folder.h"

namespace {

using kp_host_io::write_piece_pool;
using kp_host_io::write_run;

constexpr std::size_t piece = write_piece_pool::piece_bytes;

std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> out(length);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

// The spans one after the other.
std::vector<std::uint8_t> joined(std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> spans) {
    std::size_t total = 0;
    for (const auto& span : spans) total += span.second;
    std::vector<std::uint8_t> out(total);
    std::size_t at = 0;
    for (const auto& [data, length] : spans) {
        std::memcpy(out.data() + at, data, length);
        at += length;
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(const write_run& run) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(run.size()));
    run.read(0, out.data(), out.size());
    return out;
}

// Runs grown by appends of the sizes a peer's packets and blocks come in,
// then joined, read back in order, and written to a file that is read back
// from disk.
TEST(WriteRun, AppendsAndJoinsKeepEveryByteInOrderOnDiskToo) {
    write_piece_pool pool(4);
    const std::vector<std::uint8_t> bytes = random_bytes(5 * piece + 12345, 7);
    const std::size_t cut = 184320;  // one block, then the rest
    write_run first;
    write_run second;
    std::size_t at = 0;
    for (const std::size_t step : {1u, 10240u, 65535u, 1u, 65536u}) {
        first.append(pool, bytes.data() + at, step);
        at += step;
    }
    first.append(pool, bytes.data() + at, cut - at);
    for (at = cut; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(10240, bytes.size() - at);
        second.append(pool, bytes.data() + at, n);
        at += n;
    }
    const std::size_t pieces = first.piece_count() + second.piece_count();
    first.append(std::move(second));
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(first.piece_count(), pieces);  // taken in, not copied
    ASSERT_EQ(first.size(), bytes.size());
    EXPECT_EQ(bytes_of(first), bytes);

    temp_folder folder;
    const std::string path = folder / "data";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(first.write_to(fd, 1000), 0);
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(on_disk.size(), 1000 + bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(on_disk.begin() + 1000, on_disk.end()), bytes);

    // A copy of a range in the middle, across pieces and the join.
    const write_run middle = first.copy(pool, cut - 100, piece + 200);
    std::vector<std::uint8_t> want(bytes.begin() + (cut - 100), bytes.begin() + (cut + piece + 100));
    EXPECT_EQ(bytes_of(middle), want);
}

// Short pieces left by joins and by a run that stopped growing take no more
// than twice their bytes once trimmed; the pool takes back only full pieces,
// up to its spare count.
TEST(WriteRun, TrimBoundsTheMemoryAndReleaseRefillsThePool) {
    write_piece_pool pool(3);
    const std::vector<std::uint8_t> bytes = random_bytes(3 * piece, 3);
    write_run run;
    for (int i = 0; i < 5; ++i) {
        write_run small;
        small.append(pool, bytes.data() + i * 10, 10);
        run.append(std::move(small));
    }
    run.append(pool, bytes.data(), piece + 1000);
    EXPECT_GT(run.capacity(), 2 * run.size());
    const std::vector<std::uint8_t> before = bytes_of(run);
    run.trim(pool);
    EXPECT_EQ(bytes_of(run), before);
    EXPECT_LE(run.capacity(), 2 * run.size() + piece);
    EXPECT_EQ(pool.spare_count(), 3u);  // the short pieces went back, up to the cap

    write_run again;
    again.append(pool, bytes.data(), 3 * piece);  // takes the three spares
    EXPECT_EQ(pool.spare_count(), 0u);
    again.release(pool);
    run.release(pool);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(pool.spare_count(), 3u);
}

// A kept span is not copied: the run reads the caller's bytes, never
// appends into the span, holds its keeper while it holds the bytes, and
// lets go of it when it is released (or dropped).
TEST(WriteRun, KeptSpansAreReadInPlaceAndTheirKeepersLetGo) {
    write_piece_pool pool(4);
    io_test::counted<IUnknown> keeper;
    io_test::counted<IUnknown> other;
    std::vector<std::uint8_t> caller = random_bytes(3000, 5);
    const std::vector<std::uint8_t> tail = random_bytes(500, 6);
    {
        write_run run;
        run.append_kept(caller.data(), 1000, &keeper);
        run.append(pool, tail.data(), tail.size());
        run.append_kept(caller.data() + 1000, 2000, &keeper);
        EXPECT_EQ(keeper.refs(), 3u);
        EXPECT_EQ(run.capacity(), piece);  // only the copied bytes take a piece
        std::vector<std::uint8_t> want =
            joined({{caller.data(), 1000}, {tail.data(), tail.size()}, {caller.data() + 1000, 2000}});
        caller[0] ^= 0xFF;  // read in place, not copied
        want[0] ^= 0xFF;
        EXPECT_EQ(bytes_of(run), want);
        run.release(pool);
        EXPECT_EQ(keeper.refs(), 1u);
        // Spans that continue each other under one keeper are one piece.
        run.append_kept(caller.data(), 10, &keeper);
        run.append_kept(caller.data() + 10, 20, &keeper);
        EXPECT_EQ(run.piece_count(), 1u);
        EXPECT_EQ(keeper.refs(), 2u);
        run.append_kept(caller.data() + 30, 5, &other);
        run.append_kept(caller.data() + 40, 5, &other);  // a gap in memory: a piece of its own
        EXPECT_EQ(run.piece_count(), 3u);
        EXPECT_EQ(bytes_of(run), joined({{caller.data(), 35}, {caller.data() + 40, 5}}));
    }
    EXPECT_EQ(keeper.refs(), 1u);
    EXPECT_EQ(other.refs(), 1u);
}

}  // namespace
