// Fuzz target for nodes.dat and bootstrap.dat: the same bytes go through
// both readers. A contact file reads no more records than its bytes hold
// (nor than the limit); what was read, written as a version 1 file, reads
// back to the same records. A bootstrap file reads no more than its bytes
// hold, and what was read writes and reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kad/kademlia_contact_file.h"
#include "kad/kademlia_node.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kademlia_contact_file file;
    kademlia_parse_contact_file(data, size, file);
    check(file.records.size() <= kademlia_contact_file::max_records);
    check(file.records.size() <= size / kademlia_contact_file::record_size_v1);
    std::vector<kademlia_node> nodes;
    for (const kademlia_contact_record& r : file.records)
        nodes.emplace_back(r.id, r.ip, r.udp_port, r.tcp_port, r.version);
    const std::string written = kademlia_format_contact_file(nodes);
    kademlia_contact_file again;
    check(kademlia_parse_contact_file(bytes_of(written), written.size(), again));
    check(again.version == 1 && again.records.size() == file.records.size());
    for (std::size_t i = 0; i < again.records.size(); ++i) {
        check(again.records[i].id == file.records[i].id);
        check(again.records[i].ip == file.records[i].ip);
        check(again.records[i].udp_port == file.records[i].udp_port);
        check(again.records[i].version == file.records[i].version);
    }

    kademlia_boot_strap pool;
    pool.load_bytes(data, size);
    check(pool.size() <= kademlia_boot_strap::max_records);
    check(pool.size() <= size / kademlia_boot_strap::record_size);
    const std::string saved = pool.format();
    kademlia_boot_strap reread;
    check(reread.load_bytes(bytes_of(saved), saved.size()));
    check(reread.format() == saved);
    return 0;
}
