/*
 * Turns the bytes of the two contact files into records and back, and keeps the bootstrap pool.
 * Contact file parsing picks a record layout from the header and hands the rest to one shared
 * record reader. The pool holds its records in a vector, with a map from address to position
 * beside it; loading and adding update both together, so an address is held once. File reading
 * caps the bytes taken, and the parsers bound every count by what those bytes can hold.
 */
#include "kad/kademlia_contact_file.h"

#include <algorithm>

#include "emule/emule_random.h"
#include "emule/emule_stream.h"
#include "kad/kademlia_node.h"
#include "runtime/atomic_file_writer.h"
#include "runtime/file_ex.h"
#include "runtime/file_utility.h"

namespace {

// Reads the 25 bytes the layouts share; `typed` makes the last byte a contact type instead of a
// Kad version, and `keyed` steps over the 9 bytes that widen a record to 34.
void read_records(emule_stream& in, std::uint32_t count, std::size_t record_size, bool typed, bool keyed,
                  std::vector<kademlia_contact_record>& out) {
    // Bounds the count before reserving: with 110 bytes left and 25-byte records, a count of
    // 4000000 reads 4 records and ignores the last 10 bytes.
    const std::size_t present = in.remaining() / record_size;
    const std::size_t wanted = std::min<std::size_t>({count, present, kademlia_contact_file::max_records});
    out.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        kademlia_contact_record record;
        record.id = in.read_u128();
        record.ip = in.read_u32();
        record.udp_port = in.read_u16();
        record.tcp_port = in.read_u16();
        const std::uint8_t last = in.read_u8();
        if (keyed) in.skip(9);  // UDP key (u32 + u32) and the verified flag
        if (!in.good()) return;
        if (typed) {
            if (last >= 4) continue;
            record.version = 0;
        } else {
            record.version = last;
        }
        out.push_back(record);
    }
}

}  // namespace

// Resets `out` first, so nothing from an earlier parse survives. A known layout returns true even
// when fewer records are present than its count says.
bool kademlia_parse_contact_file(const std::uint8_t* data, std::size_t size, kademlia_contact_file& out) {
    out = kademlia_contact_file();
    emule_stream in(data, size);
    const std::uint32_t marker = in.read_u32();
    if (!in.good()) return false;
    if (marker != 0) {
        read_records(in, marker, kademlia_contact_file::record_size_v1, true, false, out.records);
        return true;
    }
    out.version = in.read_u32();
    // The value is dropped, but must be read: otherwise the edition would be taken for the count.
    if (out.version == 3) in.read_u32();  // edition
    const std::uint32_t count = in.read_u32();
    if (!in.good()) return false;
    switch (out.version) {
    case 1:
    case 3:
        read_records(in, count, kademlia_contact_file::record_size_v1, false, false, out.records);
        return true;
    case 2:
        read_records(in, count, kademlia_contact_file::record_size_v2, false, true, out.records);
        return true;
    default:
        return false;
    }
}

std::string kademlia_format_contact_file(const std::vector<kademlia_node>& contacts) {
    emule_stream out;
    out.write_u32(0);
    out.write_u32(kademlia_contact_file::written_version);
    out.write_u32(static_cast<std::uint32_t>(contacts.size()));
    for (const kademlia_node& contact : contacts) {
        out.write_u128(contact.get_id());
        out.write_u32(contact.get_ip());
        out.write_u16(contact.get_udp_port());
        out.write_u16(contact.get_tcp_port());
        out.write_u8(contact.get_version());
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

bool kademlia_read_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (!is_file_exist(path)) return false;
    try {
        file_ex file(path, file_ex::open_read_only);
        // A longer file is cut at the limit, not refused, so parsers must cope with a last record
        // cut short. An empty file gives true with no bytes.
        const std::uint64_t length = std::min<std::uint64_t>(file.get_length(), limit);
        bytes.resize(static_cast<std::size_t>(length));
        if (!bytes.empty()) file.read(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        bytes.clear();
        return false;
    }
    return true;
}

bool kademlia_boot_strap::add(std::uint32_t ip, std::uint16_t udp_port, std::uint8_t version) {
    // Counts calls, not stored records, so a duplicate uses up one of the 128 too. The counter
    // stops at 129 and cannot wrap round to accept again.
    if (_adds < max_adds + 1) ++_adds;
    if (_adds > max_adds) return false;
    if (_index.contains(ip)) return false;
    record added{ip, udp_port, version, 0};
    std::size_t at = _records.size();
    if (_records.size() <= max_records) {
        _records.push_back(added);
    } else {
        at = emule_random_u32() % _records.size();
        // Must come before the overwrite, while the slot still holds the old address; otherwise
        // the index would keep an address the pool no longer has.
        _index.erase(_records[at].ip);
        _records[at] = added;
    }
    _index[ip] = at;
    return true;
}

bool kademlia_boot_strap::load(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (!kademlia_read_file(path, 4 + max_records * record_size, bytes)) return false;
    return load_bytes(bytes.data(), bytes.size());
}

bool kademlia_boot_strap::load_bytes(const std::uint8_t* data, std::size_t size) {
    _records.clear();
    _index.clear();
    emule_stream in(data, size);
    const std::uint32_t count = in.read_u32();
    if (!in.good()) return false;
    const std::size_t wanted = std::min<std::size_t>(count, max_records);
    // Sized up front so that skipped records keep their slot as zero records. The size then tells
    // a short file apart: a count of 5 with 30 bytes after it gives 3 slots, and the final
    // comparison returns false.
    _records.resize(std::min(wanted, in.remaining() / record_size));
    for (std::size_t i = 0; i < _records.size(); ++i) {
        record read;
        read.ip = in.read_u32();
        read.udp_port = in.read_u16();
        read.version = in.read_u8();
        read.use_count = in.read_u8();
        // Address 0 (nothing is sent to it) stays a zero record, as does an
        // address already held.
        if (read.ip == 0 || _index.contains(read.ip)) continue;
        _records[i] = read;
        _index[read.ip] = i;
    }
    return _records.size() == wanted;
}

std::string kademlia_boot_strap::format() const {
    emule_stream out;
    out.write_u32(static_cast<std::uint32_t>(_records.size()));
    for (const record& each : _records) {
        out.write_u32(each.ip);
        out.write_u16(each.udp_port);
        out.write_u8(each.version);
        out.write_u8(each.use_count);
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

bool kademlia_boot_strap::save(const std::string& path) const { return atomic_file_writer::replace(path, format()); }

// Draws with replacement, so one step may pick the same record twice. The use count rises even for
// a zero record, which sends nothing.
void kademlia_boot_strap::step(const send_function& send) {
    if (_records.empty()) return;
    const std::size_t n = std::min(requests_per_step, _records.size());
    for (std::size_t i = 0; i < n; ++i) {
        record& pick = _records[emule_random_u32() % _records.size()];
        ++pick.use_count;
        if (pick.ip != 0 && pick.udp_port != 0) send(pick.ip, pick.udp_port, pick.version);
    }
}
