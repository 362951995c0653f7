// ed2k_file_link: the parsed form of an ed2k file link,
//   ed2k://|file|NAME|SIZE|HASH|[h=AICH|][p=PART:PART:...|][s=URL|][/|sources,HOST:PORT,...|]/
// the text by which the host, the upload list and the importers name an
// eD2k file. The link text comes from outside (the user, a file on disk), so
// the parser checks every part before it keeps anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/aich_hash.h"
#include "runtime/kademlia_uint128.h"

// One "sources," entry of a link. The host stays text, as the link gave it:
// a dotted address or a name that is resolved later (or skipped).
struct ed2k_link_source {
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const ed2k_link_source& a, const ed2k_link_source& b) {
        return a.host == b.host && a.port == b.port;
    }
};

class ed2k_file_link {
public:
    // The largest file an eD2k link can name: 2^38 bytes (256 GiB).
    static constexpr std::uint64_t max_file_size = std::uint64_t{1} << 38;

    // The parts that to_string writes besides name, size and hash.
    enum write_flags : std::uint32_t {
        with_aich_hash = 1,
        with_part_hashes = 2,
        with_url_source = 4,
        with_sources = 8,
    };

    // The empty link: name "nil", size 0, zero hash and AICH root, no part
    // hashes, sources or url source. parse starts from it.
    ed2k_file_link();
    // A link of a known file, without AICH root, part hashes or sources.
    // `hash` points to 16 bytes.
    ed2k_file_link(std::string file_name, std::uint64_t file_size, const std::uint8_t* hash);

    // Fills the link from `text`; false when it is no valid ed2k file link.
    // The members are assigned as the parts are read and the lists are not
    // cleared first: call it on an empty link, and use nothing of a link
    // whose parse failed.
    bool parse(std::string_view text);

    // Writes the link text into `out` (replacing it) with the parts that
    // `flags` (write_flags) asks for. Always true.
    bool to_string(std::string& out, std::uint32_t flags) const;

    const std::string& get_file_name() const { return _file_name; }
    std::uint64_t get_file_size() const { return _file_size; }
    void set_file_size(std::uint64_t size) { _file_size = size; }
    const kademlia_uint128& get_file_hash() const { return _file_hash; }
    // Copies 16 bytes.
    void set_file_hash(const std::uint8_t* hash) { _file_hash = kademlia_uint128(hash); }
    const aich_hash& get_aich_hash() const { return _aich_hash; }
    // Copies 20 bytes.
    void set_aich_hash(const std::uint8_t* hash) { _aich_hash.assign(hash, aich_hash::size); }
    const std::vector<kademlia_uint128>& get_part_hashes() const { return _part_hashes; }
    void set_part_hashes(const std::vector<kademlia_uint128>& hashes) { _part_hashes = hashes; }
    const std::vector<ed2k_link_source>& get_sources() const { return _sources; }
    const std::string& get_url_source() const { return _url_source; }

private:
    bool parse_extra_part(const std::string& part);
    bool parse_sources(const std::string& part);

    // In the local ANSI code page after parsing.
    std::string _file_name;
    std::uint64_t _file_size = 0;
    kademlia_uint128 _file_hash;
    aich_hash _aich_hash;
    std::vector<kademlia_uint128> _part_hashes;
    std::vector<ed2k_link_source> _sources;
    std::string _url_source;
};
