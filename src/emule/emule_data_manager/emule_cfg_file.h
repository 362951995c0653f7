// emule_cfg_file: a download's configuration file, the one place where its
// progress survives a restart. It turns an emule_cfg_info into a
// little-endian image and back. All integers are little-endian; a range is
// u64 start, u64 length.
//
//   u32 total                 bytes that follow: sum of (4 + length) of the sections
//   head       u32 length (8), u32 version (1), u32 elapsed milliseconds
//   progress   u32 length, u64 file size, u32 part size, u32 4, u32 n, n filler
//              bytes, u32 c1, c1 ranges on disk but not verified, u32 c2, c2
//              verified parts on disk
//   resource   u32 length, u32 count, count x (u32 record length (8 + id length
//              + 16k), u32 id length, id bytes, u32 k, k ranges), by id
//   cid        u32 length, u32 c1, c1 x (u32 kind 0, u32 block index, 20-byte
//              block id), u32 c2, c2 x (u32 kind 0, 20-byte content id)
//   emule cid  u32 length, u32 c1, c1 x (u32 part index, 16-byte part hash),
//              u32 c2, c2 x (u64 start, u64 length, 20-byte AICH leaf hash)
//   hashtree   u32 length, u32 c, c ranges whose AICH leaves are set
//
// A section's length never counts its own four bytes; a reader skips what a
// section holds beyond its fields, and a file that ends before the hashtree
// section counts the whole file as hashed.
//
// The reader trusts nothing: every count and length is checked against the
// bytes left in its section and in the file before anything is reserved or
// read, every range must lie inside the download, indexes must name blocks
// and parts that exist (each once), and a file recorded for another size or
// part size is refused. Any such fault, and any read failure, throws
// file_exception with code 10009 and the failed check's text; the
// configuration information is changed only by a file that passed every
// check.
//
// A save replaces the file in one step (a temporary file in the same
// folder, flushed, renamed over it, then the folder flushed), so a crash or
// a failed write leaves the previous file whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "runtime/atomic_file_writer.h"
#include "runtime/file_ex.h"
#include "runtime/range.h"

class emule_cfg_file {
public:
    // The largest file the reader takes: far above the file of the largest
    // eD2k download (256 GiB: about 1.5 million AICH leaves of 36 bytes and
    // 131072 block ids), so only a foreign file reaches it.
    static constexpr std::uint64_t max_file_bytes = std::uint64_t{256} << 20;
    // The version every save writes.
    static constexpr std::uint32_t current_version = 1;

    // The fields of one file, in file order.
    struct image {
        struct resource {
            std::string id;
            std::vector<range> ranges;
        };
        struct aich_leaf {
            range r;
            std::string hash;
        };

        std::uint32_t version = 0;
        std::uint32_t elapsed_ms = 0;
        std::uint64_t file_size = 0;
        std::uint32_t part_size = 0;
        std::vector<range> on_disk;
        std::vector<range> verified_parts;
        std::vector<resource> resources;
        std::vector<emule_bcid_entry> bcids;
        std::vector<emule_cid_entry> cids;
        std::vector<std::pair<std::uint32_t, std::string>> part_hashes;
        std::vector<aich_leaf> aich_leaves;
        // False when the file ended before the hashtree section.
        bool has_hashtree = false;
        std::vector<range> hashtree;
    };

    // A reader without a file: it never writes (version 0).
    emule_cfg_file() = default;
    // Opens path with file_ex in open_mode (0 existing read-write, 1 create
    // new, 2 create or truncate, 3 existing read-only). Any failure throws
    // file_exception with the failing call's text and code 10007.
    emule_cfg_file(const std::string& path, int open_mode);
    virtual ~emule_cfg_file() = default;

    emule_cfg_file(const emule_cfg_file&) = delete;
    emule_cfg_file& operator=(const emule_cfg_file&) = delete;

    // Reads the whole file into info. An empty file leaves info untouched.
    // Throws file_exception 10009 on any read or format fault.
    void load(emule_cfg_info& info);
    // Writes info in place of the file. A failure throws file_exception
    // (with the failed call's code) and leaves the previous file.
    void save(emule_cfg_info& info);

    // The recorded file size of the file at path; 0 when it is missing or
    // unreadable. Never throws.
    static std::uint64_t read_file_size(const std::string& path);
    // The same for the bytes of a file in memory.
    static std::uint64_t recorded_file_size(std::string_view bytes);

    // The image of info, and its bytes.
    static image build_image(emule_cfg_info& info, std::uint32_t version);
    static std::string serialise(const image& img);
    // The image in bytes, checked against the download of info (its size,
    // part size, blocks and parts); throws file_exception 10009.
    static image parse(std::string_view bytes, const emule_cfg_info& info);
    // Applies a checked image to info.
    static void apply(const image& img, emule_cfg_info& info);

    const std::string& path() const { return _path; }
    std::uint32_t version() const { return _version; }

    // The write that saves use (tests make it fail part-way).
    void set_write_function(atomic_file_writer::write_function write) { _write = std::move(write); }

private:
    std::string _path;
    std::unique_ptr<file_ex> _file_ptr;
    std::uint32_t _version = 0;
    atomic_file_writer::write_function _write;
};
