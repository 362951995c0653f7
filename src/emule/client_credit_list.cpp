/*
 * Keeps transfer counters and public keys per client in a map ordered by user hash, and converts
 * that map to and from the credits.met format. load reads the file into a buffer and hands it to
 * load_bytes, which decodes fixed-size records and merges them in; save has save_bytes build the
 * whole image before anything is written. The public methods that touch the map take _lock
 * themselves, while record_of relies on its caller holding it. Callers receive copies of records,
 * so changes must go through the add and set methods.
 */
#include "emule/client_credit_list.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "runtime/file_ex.h"
#include "runtime/file_utility.h"
#include "runtime/kernel_log.h"

namespace {

// Builds the value byte by byte, so neither the machine's byte order nor the alignment of p
// matters: bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// Reads one record of the given size from p, which holds at least that many
// bytes. False when the key length does not fit its field.
bool read_record(const std::uint8_t* p, std::size_t record_size, client_credit& record) {
    record.user_hash = kademlia_uint128(p);
    p += kademlia_uint128::size;
    // Offsets now count from the end of the hash: five u32 take 0 to 19, reserved takes 20 and 21,
    // the key length is at 22 and the key starts at 23. With 80 key bytes that ends at 103, and
    // the 16 hash bytes make 119.
    record.uploaded_low = read_u32(p);
    record.downloaded_low = read_u32(p + 4);
    record.last_seen = read_u32(p + 8);
    record.uploaded_high = read_u32(p + 12);
    record.downloaded_high = read_u32(p + 16);
    record.reserved = read_u16(p + 20);
    // A version 17 record ends here; its key length stays 0, so set_public_key can still give it a
    // key later.
    if (record_size == client_credit_list::record_size_v17) return true;
    record.key_length = p[22];
    // Has to come before the copy, because public_key holds no more than 80 bytes.
    if (record.key_length > client_credit::max_key_length) return false;
    std::memcpy(record.public_key.data(), p + 23, record.key_length);
    return true;
}

// Appends the fields in the order read_record expects, always 119 bytes whatever the key length,
// since the reader steps by a fixed size.
void write_record(std::string& out, const client_credit& record) {
    out.append(reinterpret_cast<const char*>(record.user_hash.data()), kademlia_uint128::size);
    put_u32(out, record.uploaded_low);
    put_u32(out, record.downloaded_low);
    put_u32(out, record.last_seen);
    put_u32(out, record.uploaded_high);
    put_u32(out, record.downloaded_high);
    put_u16(out, record.reserved);
    const std::uint8_t length = std::min<std::uint8_t>(record.key_length, client_credit::max_key_length);
    out.push_back(static_cast<char>(length));
    // The key field is zero-filled after the key.
    std::uint8_t key[client_credit::max_key_length] = {};
    std::memcpy(key, record.public_key.data(), length);
    out.append(reinterpret_cast<const char*>(key), sizeof key);
}

}  // namespace

bool client_credit_list::load(const std::string& path) {
    if (!is_file_exist(path)) return false;
    std::vector<std::uint8_t> bytes;
    bool read = true;
    try {
        file_ex file(path, file_ex::open_read_only);
        // Bounds the allocation. The limit is 5 + 1000000 * 119 = 119000005 bytes, the size of a
        // full version 18 file, so the cut removes nothing that an accepted record count could
        // reach.
        const std::uint64_t length = std::min<std::uint64_t>(file.get_length(), max_file_size);
        bytes.resize(static_cast<std::size_t>(length));
        file.read(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        // A read error takes the same path as bad content: the file is set aside and load returns
        // false.
        read = false;
    }
    if (read && load_bytes(bytes.data(), bytes.size())) return true;
    // The next save writes a new file: the damaged one is kept aside first.
    const std::string kept = keep_damaged_file(path);
    kernel_log::line("the credits file " + path + " is damaged; " +
                     (kept.empty() ? std::string("it could not be moved aside and is written anew")
                                   : "it is kept as " + kept + " and a new one is written") +
                     " (the credits it held past the damage are lost)");
    return false;
}

bool client_credit_list::load_bytes(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < header_size) return false;
    const std::uint8_t version = data[0];
    if (version != version_17 && version != version_18) return false;
    const std::uint32_t count = read_u32(data + 1);
    if (count > max_records) return false;
    const std::size_t record_size = version == version_17 ? record_size_v17 : record_size_v18;

    // Header checks are done by now, so a bad version or count leaves the map unchanged; a file
    // that ends early leaves the records decoded so far.
    scoped_lock guard(_lock);
    std::size_t offset = header_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        // offset never exceeds size, so the unsigned subtraction cannot wrap.
        if (size - offset < record_size) return false;
        client_credit record;
        const bool usable = read_record(data + offset, record_size, record);
        offset += record_size;
        // emplace does not overwrite, so counters already gathered in memory win over those in the
        // file. For an unusable record offset has moved on already, and the next one is read from
        // its proper place.
        if (usable) _credits.emplace(record.user_hash, record);
    }
    return true;
}

std::string client_credit_list::save_bytes() const {
    // One lock spans both passes, so the count in the header matches the records that follow it.
    scoped_lock guard(_lock);
    std::uint32_t count = 0;
    for (const auto& [hash, record] : _credits) {
        if (count == max_records) break;
        if (record.has_counts()) ++count;
    }
    std::string out;
    out.reserve(header_size + std::size_t{count} * record_size_v18);
    out.push_back(static_cast<char>(version_18));
    put_u32(out, count);
    std::uint32_t written = 0;
    for (const auto& [hash, record] : _credits) {
        if (written == count) break;
        if (!record.has_counts()) continue;
        write_record(out, record);
        ++written;
    }
    return out;
}

bool client_credit_list::save(const std::string& path, atomic_file_writer::write_function write) const {
    // save_bytes has released the lock by the time the file is written, so a slow disk does not
    // hold up other users of the list.
    return atomic_file_writer::replace(path, save_bytes(), atomic_file_writer::private_mode, std::move(write));
}

// The caller must hold _lock for as long as it uses the reference. Zero hashes are not refused
// here; the methods that change a record check for them first.
client_credit& client_credit_list::record_of(const kademlia_uint128& user_hash) {
    auto [it, inserted] = _credits.try_emplace(user_hash);
    if (inserted) it->second.user_hash = user_hash;
    return it->second;
}

client_credit client_credit_list::get_or_add(const kademlia_uint128& user_hash) {
    scoped_lock guard(_lock);
    return record_of(user_hash);
}

std::optional<client_credit> client_credit_list::find(const kademlia_uint128& user_hash) const {
    scoped_lock guard(_lock);
    const auto it = _credits.find(user_hash);
    if (it == _credits.end()) return std::nullopt;
    return it->second;
}

std::size_t client_credit_list::size() const {
    scoped_lock guard(_lock);
    return _credits.size();
}

bool client_credit_list::add_downloaded(const kademlia_uint128& user_hash, std::uint64_t count) {
    if (user_hash.is_zero()) return false;
    scoped_lock guard(_lock);
    client_credit& record = record_of(user_hash);
    // The record made just above stays in the map even when the bytes are refused; with zero
    // counters it is not saved.
    if (!record.counts()) return false;
    // Adding in 64 bits carries into the high half: low 0xFFFFFFFF and high 0 plus 1 become low 0
    // and high 1.
    const std::uint64_t total = record.downloaded() + count;
    record.downloaded_low = static_cast<std::uint32_t>(total);
    record.downloaded_high = static_cast<std::uint32_t>(total >> 32);
    return true;
}

void client_credit_list::set_ident_state(const kademlia_uint128& user_hash, credit_ident_state state) {
    if (user_hash.is_zero()) return;
    scoped_lock guard(_lock);
    record_of(user_hash).ident_state = state;
}

bool client_credit_list::set_public_key(const kademlia_uint128& user_hash, const std::uint8_t* key,
                                        std::size_t length) {
    if (user_hash.is_zero() || key == nullptr || length == 0 || length > client_credit::max_key_length) return false;
    scoped_lock guard(_lock);
    client_credit& record = record_of(user_hash);
    // The first key stored for a hash stays; a later call cannot replace it, even with the same
    // key.
    if (record.key_length != 0) return false;
    record.public_key.fill(0);
    std::memcpy(record.public_key.data(), key, length);
    record.key_length = static_cast<std::uint8_t>(length);
    return true;
}

std::uint8_t client_credit_list::get_public_key(const kademlia_uint128& user_hash, std::uint8_t* buffer,
                                                std::size_t buffer_size) const {
    if (buffer == nullptr) return 0;
    scoped_lock guard(_lock);
    const auto it = _credits.find(user_hash);
    if (it == _credits.end()) return 0;
    const client_credit& record = it->second;
    // A short buffer gets nothing rather than part of a key: a 76-byte key needs at least 76 bytes
    // of room.
    if (record.key_length == 0 || buffer_size < record.key_length) return 0;
    std::memcpy(buffer, record.public_key.data(), record.key_length);
    return record.key_length;
}
