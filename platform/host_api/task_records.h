// Records that the task objects hand to the host or take from it: the
// transfer counters, the 2132-byte statistics record of a download task, the
// 452-byte record of one peer, the resource records of the resource queries,
// and the list head through which the kernel hands out arrays it allocated.
//
// Every record is little-endian and is copied byte for byte across the
// boundary. The sizes and offsets are those of the host's 32-bit Windows ABI;
// `#pragma pack` is used only where an offset needs it, and every size and
// offset is checked below. Fields of a packed record may be unaligned: read
// them by value, never bind a reference or a pointer to one (std::min,
// std::max and test macros bind references).
#pragma once

#include <cstddef>
#include <cstdint>

// Six 64-bit transfer counters of a task or of a host sub task, in this
// order. The pipes add received and sent bytes into them split by whether the
// peer is on the local network; a download task reads counters 3 and 5 as its
// eMule downloaded bytes and counters 4 and 6 as its eMule uploaded bytes
// (counting from 1).
struct transfer_stat {
    std::uint64_t counter[6];
};
static_assert(sizeof(transfer_stat) == 48);

// The statistics record of a download task (2132 bytes). Host threads get a
// copy taken under the task's mutex. The three 64-bit fields at 2076, 2084
// and 2120 follow 32-bit fields, so the record is packed to 4 bytes.
#pragma pack(push, 4)
struct task_statistics {
    std::uint64_t file_size;
    // Final file path, NUL-terminated; at most 1023 characters are kept.
    char file_path[1024];
    // Temporary data file path: the final path followed by ".emule.qx".
    char temp_file_path[1024];
    std::uint8_t file_hash[16];
    // 10 stopped, 0 running, 11 complete, 12 failed.
    std::uint32_t state;
    // eMule downloaded + largest p2sp downloaded + largest BitTorrent downloaded.
    std::uint64_t downloaded_bytes;
    // eMule uploaded + largest p2sp uploaded + largest BitTorrent uploaded.
    std::uint64_t uploaded_bytes;
    // Bytes per second.
    std::uint32_t download_speed;
    std::uint32_t upload_speed;
    // 1 once the data file is ready (from construction for kinds other than 0).
    std::uint32_t data_ready;
    // The range dispatcher's resource count, or the source count without one.
    std::uint32_t resources;
    // Connected sources; never below `transferring_sources`.
    std::uint32_t connected_sources;
    // Peers that hold the whole file.
    std::uint32_t complete_sources;
    std::uint32_t transferring_sources;
    // Bytes written by the data manager.
    std::uint64_t written_bytes;
    // The host p2sp sub task's source count.
    std::uint32_t p2sp_sources;
};
#pragma pack(pop)
static_assert(sizeof(task_statistics) == 2132);
static_assert(offsetof(task_statistics, file_size) == 0);
static_assert(offsetof(task_statistics, file_path) == 8);
static_assert(offsetof(task_statistics, temp_file_path) == 1032);
static_assert(offsetof(task_statistics, file_hash) == 2056);
static_assert(offsetof(task_statistics, state) == 2072);
static_assert(offsetof(task_statistics, downloaded_bytes) == 2076);
static_assert(offsetof(task_statistics, uploaded_bytes) == 2084);
static_assert(offsetof(task_statistics, download_speed) == 2092);
static_assert(offsetof(task_statistics, upload_speed) == 2096);
static_assert(offsetof(task_statistics, data_ready) == 2100);
static_assert(offsetof(task_statistics, resources) == 2104);
static_assert(offsetof(task_statistics, connected_sources) == 2108);
static_assert(offsetof(task_statistics, complete_sources) == 2112);
static_assert(offsetof(task_statistics, transferring_sources) == 2116);
static_assert(offsetof(task_statistics, written_bytes) == 2120);
static_assert(offsetof(task_statistics, p2sp_sources) == 2128);

// The peer states (peer_info_record::state) that hosts look at.
inline constexpr std::uint32_t peer_state_queued = 2;
inline constexpr std::uint32_t peer_state_no_file = 5;

// One listed peer of a task (452 bytes). Fields not set for a peer are 0.
// The texts come from the peer and are always cut to their field and
// NUL-terminated by the kernel. The 32-bit field at 282 follows a 16-bit
// one, so the record is packed to 1 byte.
#pragma pack(push, 1)
struct peer_info_record {
    std::uint32_t client_id;
    char nick_name[256];
    // The IPv4 address as dotted text.
    char address[20];
    std::uint16_t tcp_port;
    // Where the peer came from.
    std::uint32_t source_type;
    // Percentage of the file the peer holds; 0 without a download pipe.
    std::uint32_t percent;
    // Bytes received since the peer's download pipe was last opened.
    std::uint64_t received_bytes;
    std::uint64_t uploaded_bytes;
    // Connect tick of the peer's socket (ms); 0 without a socket.
    std::uint32_t connect_tick;
    std::uint32_t download_speed;
    std::uint32_t upload_speed;
    // 0 no hello yet, 1 hello done, 2 queued at the peer, 3 transferring
    // (and whenever the upload speed is not 0), 4 nothing needed from the
    // peer, 5 the peer answered that it does not have the file
    // (peer_state_no_file).
    std::uint32_t state;
    std::uint16_t remote_queue_rank;
    // The peer's mod text, or its eMule version word printed with "%d".
    char client_name[128];
};
#pragma pack(pop)
static_assert(sizeof(peer_info_record) == 452);
static_assert(offsetof(peer_info_record, client_id) == 0);
static_assert(offsetof(peer_info_record, nick_name) == 4);
static_assert(offsetof(peer_info_record, address) == 260);
static_assert(offsetof(peer_info_record, tcp_port) == 280);
static_assert(offsetof(peer_info_record, source_type) == 282);
static_assert(offsetof(peer_info_record, percent) == 286);
static_assert(offsetof(peer_info_record, received_bytes) == 290);
static_assert(offsetof(peer_info_record, uploaded_bytes) == 298);
static_assert(offsetof(peer_info_record, connect_tick) == 306);
static_assert(offsetof(peer_info_record, download_speed) == 310);
static_assert(offsetof(peer_info_record, upload_speed) == 314);
static_assert(offsetof(peer_info_record, state) == 318);
static_assert(offsetof(peer_info_record, remote_queue_rank) == 322);
static_assert(offsetof(peer_info_record, client_name) == 324);

// One entry of a task's resource table as the host reads it (resource
// information queries of the task and sub-task objects). Layout chosen here:
// natural alignment, with the 4 bytes after `value` written as 0 so that the
// record has no hidden padding (1048 bytes). The url characters are written
// only when `url_length` is below 1024 (then NUL-terminated); a longer url
// sets only its length.
struct resource_info_record {
    std::uint32_t state;
    std::uint32_t url_length;
    char url[1024];
    // The entry's first byte counter.
    std::uint64_t bytes;
    // The entry's 32-bit value.
    std::uint32_t value;
    std::uint32_t reserved;
};
static_assert(sizeof(resource_info_record) == 1048);
static_assert(offsetof(resource_info_record, state) == 0);
static_assert(offsetof(resource_info_record, url_length) == 4);
static_assert(offsetof(resource_info_record, url) == 8);
static_assert(offsetof(resource_info_record, bytes) == 1032);
static_assert(offsetof(resource_info_record, value) == 1040);

// A host resource-setting entry, given to the resource-entry operations of the
// task and sub-task objects: a value, a text, a value, a text, a text. The two
// first texts are fixed fields of 256 bytes with their length in front; the
// third is a (length, pointer) pair, valid during the call only. Layout
// chosen here (natural alignment, 544 bytes on x86-64). The host's lengths
// are not trusted: the kernel takes at most 256 bytes from a fixed field and
// reads nothing through a null `third_text`.
struct resource_entry_record {
    std::int32_t first_value;
    std::uint32_t first_text_length;
    char first_text[256];
    std::int32_t second_value;
    std::uint32_t second_text_length;
    char second_text[256];
    std::uint32_t third_text_length;
    const char* third_text;
};
static_assert(offsetof(resource_entry_record, first_text) == 8);
static_assert(offsetof(resource_entry_record, second_value) == 264);
static_assert(offsetof(resource_entry_record, second_text) == 272);
static_assert(offsetof(resource_entry_record, third_text_length) == 528);
static_assert(offsetof(resource_entry_record, third_text) == 528 + sizeof(void*));
static_assert(sizeof(resource_entry_record) == 528 + 2 * sizeof(void*));

// The head of an array that the kernel allocates and hands to the host:
// search results (emule_file_record), shared files (shared_file_record) and
// peer lists (peer_info_record). The head and the items are separate blocks
// from the kernel's allocator; the host frees them only through the kernel
// (the free operations of ITravik and IUploadFileManager). `items` is null
// when `count` is 0, unless an operation says otherwise.
//
// In the host's 32-bit Windows ABI the head is 8 bytes (a count and a
// 32-bit pointer); here `items` is a native pointer, so the head is 16 bytes
// on x86-64. Only the kernel allocates heads and both sides reach the fields
// by name, so the size is not part of the contract.
struct record_list {
    std::uint32_t count;
    void* items;
};
static_assert(offsetof(record_list, count) == 0);
static_assert(offsetof(record_list, items) == sizeof(void*));
