// client_credit_list: what the kernel knows about other clients, one record
// per user hash, kept in the eMule file credits.met beside the module.
//
// credits.met, little-endian: u8 version (18 when written; 17 or 18 read),
// u32 count, then count records of 119 bytes (version 18) or 38 bytes
// (version 17, the record without key length and key). A record:
//   16 bytes user hash, u32 uploaded low, u32 downloaded low, u32 last seen,
//   u32 uploaded high, u32 downloaded high, u16 reserved, u8 key length,
//   80 bytes public key (DER, zero-filled after key length).
//
// The byte counters of a record count only for a client that proved its
// user hash: the peer side marks each record verified (its secure
// identification signature checked out) or not supported (the client does
// not announce secure identification), and until then received bytes are
// not credited. The mark lives in memory only.
//
// The list guards itself with a lock: the host may load a credits file from
// its own thread while the kernel thread feeds the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kp_common/common/singleton.h"
#include "runtime/atomic_file_writer.h"
#include "runtime/kademlia_uint128.h"
#include "runtime/mutex.h"

// What the peer side knows about a client's claim to its user hash.
enum class credit_ident_state : std::uint8_t {
    // Nothing checked yet; bytes do not count.
    unknown,
    // The client announces no secure identification; bytes count.
    not_supported,
    // The client's signature verified with its stored key; bytes count.
    verified,
    // The client's signature did not verify; bytes do not count.
    failed,
};

struct client_credit {
    static constexpr std::size_t max_key_length = 80;

    kademlia_uint128 user_hash;
    std::uint32_t uploaded_low = 0;
    std::uint32_t downloaded_low = 0;
    std::uint32_t last_seen = 0;
    std::uint32_t uploaded_high = 0;
    std::uint32_t downloaded_high = 0;
    std::uint16_t reserved = 0;
    std::uint8_t key_length = 0;
    std::array<std::uint8_t, max_key_length> public_key{};
    // Not stored in the file.
    credit_ident_state ident_state = credit_ident_state::unknown;

    std::uint64_t uploaded() const { return (std::uint64_t{uploaded_high} << 32) | uploaded_low; }
    std::uint64_t downloaded() const { return (std::uint64_t{downloaded_high} << 32) | downloaded_low; }
    bool has_counts() const {
        return uploaded_low != 0 || downloaded_low != 0 || uploaded_high != 0 || downloaded_high != 0;
    }
    // True when the counters of this client count.
    bool counts() const {
        return ident_state == credit_ident_state::verified || ident_state == credit_ident_state::not_supported;
    }
};

class client_credit_list : public singleton2<client_credit_list> {
public:
    static constexpr std::uint8_t version_17 = 17;
    static constexpr std::uint8_t version_18 = 18;
    static constexpr std::size_t header_size = 1 + 4;
    static constexpr std::size_t record_size_v17 = 16 + 5 * 4 + 2;
    static constexpr std::size_t record_size_v18 = record_size_v17 + 1 + client_credit::max_key_length;
    static_assert(record_size_v17 == 38);
    static_assert(record_size_v18 == 119);
    // The most records a file may announce, and the most a save writes, so
    // that every saved file loads again. A client meets a few tens of
    // thousands of others in the time its records matter; the limit keeps a
    // damaged count from holding the memory of millions of records.
    static constexpr std::uint32_t max_records = 1000000;
    // The longest file that load reads.
    static constexpr std::size_t max_file_size = header_size + std::size_t{max_records} * record_size_v18;

    client_credit_list() = default;
    ~client_credit_list() = default;

    client_credit_list(const client_credit_list&) = delete;
    client_credit_list& operator=(const client_credit_list&) = delete;

    // Reads the file at path and adds its records to those in memory; a
    // record whose user hash is already there is skipped (the first one
    // stays). False when the file is missing or unreadable, its version is
    // neither 17 nor 18, it announces more than max_records records, or it
    // ends before its last record (the records read before stay). A record
    // whose key length is above 80 is dropped. A file that is there but
    // cannot be read whole is damaged: it is moved aside (keep_damaged_file)
    // and one kernel_log line says so, so that the next save does not wipe
    // it.
    bool load(const std::string& path);
    // As load, over the bytes of a file.
    bool load_bytes(const std::uint8_t* data, std::size_t size);

    // Writes the file at path in version 18 with every record that has a
    // non-zero counter, in user-hash order, at most max_records of them. The
    // file is written beside path and renamed over it: a failed save leaves
    // the previous file as it was. write replaces the file writes (tests).
    bool save(const std::string& path, atomic_file_writer::write_function write = {}) const;
    // The bytes save writes.
    std::string save_bytes() const;

    // The record of user_hash, made (all zero) when there is none.
    client_credit get_or_add(const kademlia_uint128& user_hash);
    // The record of user_hash, when there is one.
    std::optional<client_credit> find(const kademlia_uint128& user_hash) const;
    std::size_t size() const;

    // Adds count to the 64-bit downloaded counter of user_hash (the record
    // made when absent) when the record's counters count; false, with nothing
    // added, when they do not or the hash is all zero.
    bool add_downloaded(const kademlia_uint128& user_hash, std::uint64_t count);

    // The peer side's verdict on user_hash (the record made when absent;
    // ignored for an all-zero hash).
    void set_ident_state(const kademlia_uint128& user_hash, credit_ident_state state);

    // Stores the client's public key. False when the hash is all zero, key is
    // null, length is 0 or above 80, or the record (made when absent) has a
    // key already.
    bool set_public_key(const kademlia_uint128& user_hash, const std::uint8_t* key, std::size_t length);
    // Copies the stored key into buffer and returns its length; 0 when there
    // is no record or key, no buffer, or the buffer is smaller than the key.
    std::uint8_t get_public_key(const kademlia_uint128& user_hash, std::uint8_t* buffer, std::size_t buffer_size) const;

private:
    client_credit& record_of(const kademlia_uint128& user_hash);

    mutable mutex _lock;
    std::map<kademlia_uint128, client_credit> _credits;
};
