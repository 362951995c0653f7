#include "platform/host_api/task_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// Records cross the boundary by memcpy: they must be plain bytes.
template <class T>
constexpr bool is_plain_record = std::is_trivially_copyable_v<T>&& std::is_standard_layout_v<T>;
// A virtual function, or a member with its own copy logic such as std::string, would break one of
// the two traits and stop the build here.
static_assert(is_plain_record<transfer_stat>);
static_assert(is_plain_record<task_statistics>);
static_assert(is_plain_record<peer_info_record>);
static_assert(is_plain_record<resource_info_record>);
static_assert(is_plain_record<resource_entry_record>);
static_assert(is_plain_record<record_list>);

// Little-endian reads at raw byte offsets, as a host that knows only the
// offset table reads a record.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // Each byte is widened before its shift. Left as it is, a byte would be promoted to signed
    // int, and a value such as 0xAB shifted by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint64_t u64_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // The upper half must become 64 bits wide before the shift, because shifting a 32-bit value by
    // 32 is undefined.
    return u32_at(bytes, offset) | static_cast<std::uint64_t>(u32_at(bytes, offset + 4)) << 32;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& record) {
    // The vector has the size of the struct with any padding included, so its length also serves
    // as the check of the record size.
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

TEST(task_records, statistics_fields_land_at_the_host_offsets) {
    // Zeroing first gives the unset fields known bytes, and the distinct values below make two
    // swapped fields visible.
    task_statistics s{};
    s.file_size = 0x0102030405060708ull;
    std::strcpy(s.file_path, "/downloads/a.avi");
    s.file_hash[0] = 0xAB;
    s.file_hash[15] = 0xCD;
    s.state = 11;
    s.downloaded_bytes = 0x1122334455667788ull;
    s.uploaded_bytes = 0x99AABBCCDDEEFF00ull;
    s.download_speed = 1000;
    s.upload_speed = 2000;
    s.data_ready = 1;
    s.transferring_sources = 7;
    s.written_bytes = 0xFEDCBA9876543210ull;
    s.p2sp_sources = 0xA5A5A5A5u;

    const auto b = bytes_of(s);
    // This is an ASSERT because the reads below index up to byte 2131 and must not run on a
    // shorter vector.
    ASSERT_EQ(b.size(), 2132u);
    EXPECT_EQ(u64_at(b, 0), 0x0102030405060708ull);
    // The path has 16 characters, and the 17th compared byte is its terminator.
    EXPECT_EQ(0, std::memcmp(&b[8], "/downloads/a.avi", 17));
    EXPECT_EQ(b[2056], 0xAB);
    EXPECT_EQ(b[2071], 0xCD);
    EXPECT_EQ(u32_at(b, 2072), 11u);
    // 2076 is not a multiple of 8, so this field is unaligned; u64_at builds it from single bytes
    // and needs no alignment.
    EXPECT_EQ(u64_at(b, 2076), 0x1122334455667788ull);
    EXPECT_EQ(u64_at(b, 2084), 0x99AABBCCDDEEFF00ull);
    EXPECT_EQ(u32_at(b, 2092), 1000u);
    EXPECT_EQ(u32_at(b, 2096), 2000u);
    EXPECT_EQ(u32_at(b, 2100), 1u);
    EXPECT_EQ(u32_at(b, 2116), 7u);
    EXPECT_EQ(u64_at(b, 2120), 0xFEDCBA9876543210ull);
    EXPECT_EQ(u32_at(b, 2128), 0xA5A5A5A5u);
}

TEST(task_records, peer_record_reads_its_unaligned_fields_from_host_bytes) {
    // A record as the host lays it out, byte by byte.
    std::vector<std::uint8_t> b(452, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 0x0A0B0C0Du);
    // Ten bytes are the nine characters and the terminator that EXPECT_STREQ relies on.
    std::memcpy(&b[260], "127.0.0.2", 10);
    b[280] = 0x36;  // port 4662, little-endian
    b[281] = 0x12;
    put32(282, 5);
    put32(286, 100);
    // The 64-bit byte count goes in as two halves, low one first: 0x89ABCDEF at 290 and 0x01234567
    // at 294 read back as 0x0123456789ABCDEF.
    put32(290, 0x89ABCDEFu);
    put32(294, 0x01234567u);
    put32(318, 3);
    b[322] = 0x2A;
    std::memcpy(&b[324], "eMule 0.50a", 12);

    peer_info_record p;
    std::memcpy(&p, b.data(), sizeof p);
    // Packed fields are read by value (unary +): a reference to an unaligned
    // field, as EXPECT_EQ would bind, is undefined.
    EXPECT_EQ(+p.client_id, 0x0A0B0C0Du);
    EXPECT_STREQ(p.address, "127.0.0.2");
    EXPECT_EQ(+p.tcp_port, 4662);
    EXPECT_EQ(+p.source_type, 5u);
    EXPECT_EQ(+p.percent, 100u);
    EXPECT_EQ(+p.received_bytes, 0x0123456789ABCDEFull);
    EXPECT_EQ(+p.state, 3u);
    EXPECT_EQ(+p.remote_queue_rank, 42);
    EXPECT_STREQ(p.client_name, "eMule 0.50a");
}

TEST(task_records, transfer_stat_is_six_consecutive_counters) {
    transfer_stat t{};
    // Each counter gets a different value, so the loop below also proves their order: counter 5
    // holds 0x105 and must start at byte 40.
    for (int i = 0; i < 6; ++i) t.counter[i] = 0x100u + static_cast<unsigned>(i);
    const auto b = bytes_of(t);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u64_at(b, 8 * i), 0x100u + static_cast<unsigned>(i));
}

}  // namespace
