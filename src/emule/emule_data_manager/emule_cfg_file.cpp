/*
 * Saves and restores a download's state as one little-endian file of length-prefixed sections,
 * with an image struct as the step between bytes and emule_cfg_info. save goes through build_image
 * and serialise to an atomic write; load reads the bytes and goes through parse to apply. parse
 * either returns a complete image or throws, so a malformed file leaves the info untouched.
 * read_file_size takes a shorter path that needs no info and answers 0 on failure. The length sums
 * in serialise, its writes and the reads in parse must change together.
 */
#include "emule/emule_data_manager/emule_cfg_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/win32/win32_error.h"
#include "runtime/file_exception.h"
#include "runtime/file_utility.h"

namespace {

// A stored range is its start and its length, 8 bytes each.
constexpr std::size_t range_bytes = 16;
constexpr std::size_t bcid_entry_bytes = 4 + 4 + emule_cfg_info::sha1_size;
constexpr std::size_t cid_entry_bytes = 4 + emule_cfg_info::sha1_size;
constexpr std::size_t part_hash_entry_bytes = 4 + emule_cfg_info::md4_size;
constexpr std::size_t aich_entry_bytes = range_bytes + emule_cfg_info::sha1_size;
// A resource record holds at least its id length and its range count.
constexpr std::size_t resource_record_min_bytes = 4 + 4;
constexpr std::uint32_t head_length = 8;
// The value the progress section carries after the part size; no reader
// uses it.
constexpr std::uint32_t progress_constant = 4;
// The filler bytes a save writes into the progress section.
constexpr std::uint32_t progress_filler = 1;

constexpr const char* read_error_text = "cfg file read error!!";
constexpr const char* head_error_text = "file head info error!!";
constexpr const char* progress_error_text = "progress info info error!!";
constexpr const char* size_error_text = "file size error!!";
constexpr const char* resource_error_text = "resource info error!!";
constexpr const char* resource_range_error_text = "resource range error!!";
constexpr const char* cid_error_text = "cid info error!!";
constexpr const char* emule_cid_error_text = "emule cid info error!!";
constexpr const char* hashtree_error_text = "hashtree info error!";

[[noreturn]] void format_error(const char* text) { throw file_exception(text, data_error_cfg_format); }

// Bounded little-endian reads over bytes in memory; running past the end is
// a format error with the text of the section being read.
class byte_reader {
public:
    byte_reader(const std::uint8_t* data, std::size_t size) : _data(data), _left(size) {}

    std::size_t left() const { return _left; }
    // Both readers must run over the same bytes, with start the earlier one; the result is the
    // distance between their positions.
    std::size_t consumed_from(const byte_reader& start) const { return static_cast<std::size_t>(_data - start._data); }

    void need(std::size_t n, const char* text) const {
        if (n > _left) format_error(text);
    }
    std::uint32_t u32(const char* text) {
        need(4, text);
        const std::uint32_t v = _data[0] | (std::uint32_t{_data[1]} << 8) | (std::uint32_t{_data[2]} << 16) |
                                (std::uint32_t{_data[3]} << 24);
        advance(4);
        return v;
    }
    std::uint64_t u64(const char* text) {
        // The low half is read in a statement of its own, because the order of two reads inside
        // one expression would not be fixed.
        const std::uint64_t low = u32(text);
        return low | (std::uint64_t{u32(text)} << 32);
    }
    std::string bytes(std::size_t n, const char* text) {
        need(n, text);
        std::string out(reinterpret_cast<const char*>(_data), n);
        advance(n);
        return out;
    }
    void skip(std::size_t n, const char* text) {
        need(n, text);
        advance(n);
    }
    // The next n bytes as a reader of their own.
    byte_reader section(std::size_t n, const char* text) {
        need(n, text);
        byte_reader sub(_data, n);
        advance(n);
        return sub;
    }
    // A count of entries of entry_size bytes each that must fit what is left.
    std::uint32_t count(std::size_t entry_size, const char* text) {
        const std::uint32_t n = u32(text);
        // Dividing avoids an overflowing product and keeps a later reserve within the size of the
        // input: with 40 bytes left and 16-byte entries, a count of 2 passes and 3 is refused.
        if (n > _left / entry_size) format_error(text);
        return n;
    }
    // A range that lies inside [0, limit).
    range inside_range(std::uint64_t limit, const char* text) {
        const std::uint64_t start = u64(text);
        const std::uint64_t length = u64(text);
        // Testing length first keeps the subtraction from wrapping, and start + length, which
        // could overflow, is never formed. With a limit of 100 and a length of 40, start 60 passes
        // and 61 fails; an empty range at 100 passes.
        if (length > limit || start > limit - length) format_error(text);
        return range(start, length);
    }
    std::vector<range> ranges(std::uint64_t limit, const char* text) {
        const std::uint32_t n = count(range_bytes, text);
        std::vector<range> out;
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(inside_range(limit, text));
        return out;
    }

private:
    void advance(std::size_t n) {
        _data += n;
        _left -= n;
    }

    const std::uint8_t* _data;
    std::size_t _left;
};

// The counterpart of byte_reader, with the same byte order and the same count-then-entries form
// for ranges. The capacity is a reservation and not a bound.
class byte_writer {
public:
    explicit byte_writer(std::size_t capacity) { _bytes.reserve(capacity); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) _bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void bytes(std::string_view b) { _bytes.append(b); }
    void fill(std::size_t n) { _bytes.append(n, '\0'); }
    void ranges(const std::vector<range>& rs) {
        u32(static_cast<std::uint32_t>(rs.size()));
        for (const range& r : rs) {
            u64(r.start);
            u64(r.length);
        }
    }
    std::string& str() { return _bytes; }

private:
    std::string _bytes;
};

std::uint32_t last_error_or(std::uint32_t fallback) {
    // errno keeps its value until something sets it, so callers clear it before the step they want
    // to report; 0 here means that the step gave no reason and the fallback is used.
    const int error_number = errno;
    return error_number != 0 ? win32_error_from_errno(error_number) : fallback;
}

template <typename T>
bool has_duplicates(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return std::adjacent_find(values.begin(), values.end()) != values.end();
}

}  // namespace

emule_cfg_file::emule_cfg_file(const std::string& path, int open_mode) : _path(path), _version(current_version) {
    try {
        _file_ptr = std::make_unique<file_ex>(path, open_mode);
    } catch (const file_exception& e) {
        // A failed open leaves with data_error_cfg_file, whereas failures in load, its own open
        // included, carry data_error_cfg_format.
        throw file_exception(e.message(), data_error_cfg_file);
    }
}

void emule_cfg_file::load(emule_cfg_info& info) {
    std::string bytes;
    try {
        // save closes the file, so the first load after it opens the path again, this time for
        // reading alone.
        if (!_file_ptr) _file_ptr = std::make_unique<file_ex>(_path, file_ex::open_read_only);
        const std::uint64_t length = _file_ptr->get_length();
        // An empty file holds no state yet: it is accepted and info stays as it was.
        if (length == 0) return;
        if (length > max_file_bytes) format_error(read_error_text);
        bytes.resize(static_cast<std::size_t>(length));
        _file_ptr->seek(0);
        _file_ptr->read(bytes.data(), bytes.size());
    } catch (const file_exception& e) {
        // The size error thrown above already has the right code and passes unchanged; other file
        // errors keep their message and get the format code.
        if (e.error_code() == data_error_cfg_format) throw;
        throw file_exception(e.message(), data_error_cfg_format);
    }
    // parse finishes before apply starts, so no section takes effect unless all of them were
    // readable.
    apply(parse(bytes, info), info);
}

void emule_cfg_file::save(emule_cfg_info& info) {
    if (_path.empty() || _version == 0) throw file_exception("write file error", ERROR_INVALID_HANDLE);
    const std::string bytes = serialise(build_image(info, _version));
    // A file the reader would refuse must not replace one it takes.
    if (bytes.size() > max_file_bytes) throw file_exception("write file error", ERROR_FILE_TOO_LARGE);
    // errno is cleared before each step, or a value left by an earlier call could be reported as
    // the cause.
    errno = 0;
    atomic_file_writer writer(_path, atomic_file_writer::private_mode, _write);
    if (!writer.is_open()) throw file_exception("open file:" + _path + " error ", last_error_or(ERROR_ACCESS_DENIED));
    errno = 0;
    if (!writer.write(bytes)) throw file_exception("write file error", last_error_or(ERROR_GEN_FAILURE));
    errno = 0;
    if (!writer.commit()) throw file_exception("flush file error", last_error_or(ERROR_GEN_FAILURE));
    // The open file is the one just replaced: later loads read the new one.
    _file_ptr.reset();
}

std::uint64_t emule_cfg_file::read_file_size(const std::string& path) {
    try {
        if (path.empty() || !is_file_exist(path)) return 0;
        file_ex file(path, file_ex::open_read_only);
        const std::uint64_t length = file.get_length();
        if (length == 0 || length > max_file_bytes) return 0;
        std::string bytes(static_cast<std::size_t>(length), '\0');
        file.read(bytes.data(), bytes.size());
        return recorded_file_size(bytes);
    } catch (const std::exception&) {
        // Allocation and file errors end here too, so a caller gets 0 for a missing, empty,
        // oversized or unreadable file alike.
        return 0;
    }
}

std::uint64_t emule_cfg_file::recorded_file_size(std::string_view bytes) {
    try {
        byte_reader in(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // The leading total is read just to step over it. With a head of 8 bytes the recorded size
        // starts at offset 4 + 4 + 8 + 4 = 20; a longer head is skipped by its own length.
        in.u32(read_error_text);
        const std::uint32_t head = in.u32(head_error_text);
        if (head < head_length) return 0;
        in.skip(head, head_error_text);
        byte_reader progress = in.section(in.u32(progress_error_text), progress_error_text);
        return progress.u64(progress_error_text);
    } catch (const file_exception&) {
        return 0;
    }
}

emule_cfg_file::image emule_cfg_file::build_image(emule_cfg_info& info, std::uint32_t version) {
    image img;
    img.version = version;
    img.elapsed_ms = info.elapsed_ms();
    img.file_size = info.file_size();
    img.part_size = info.part_size();
    // Verified parts are stored in a list of their own; apply unites the two lists again to
    // rebuild the ranges on disk.
    info.get_unverified_on_disk(img.on_disk);
    img.verified_parts = info.verified_parts_on_disk().ranges();
    for (const auto& [id, ranges] : info.resource_record().resources()) {
        img.resources.push_back(image::resource{id, ranges.ranges()});
    }
    info.collect_bcids(img.bcids);
    img.cids = info.cids();
    for (const auto& entry : info.part_hashes()) img.part_hashes.push_back(entry);
    AICH_hash_tree::leaf_list leaves;
    info.aich_tree().collect_leaves(leaves);
    for (const auto& [start, node] : leaves) {
        img.aich_leaves.push_back(image::aich_leaf{range(start, node->get_data_size()), node->get_hash().to_string()});
    }
    // An image built here carries the hashed ranges even when there are none, which apply treats
    // differently from a file without that section.
    img.has_hashtree = true;
    img.hashtree = info.get_aich_hashed_ranges().ranges();
    return img;
}

std::string emule_cfg_file::serialise(const image& img) {
    // The 28 bytes are the file size (8), part size, constant, filler length and two range counts
    // (4 each).
    const std::size_t progress_length =
        28 + progress_filler + range_bytes * (img.on_disk.size() + img.verified_parts.size());
    std::size_t resource_length = 4;
    // The 12 bytes are the record length, id length and range count. An id of 10 bytes with two
    // ranges takes 12 + 10 + 32 = 54 bytes, and its record length says 50, as that field does not
    // count itself.
    for (const auto& res : img.resources) resource_length += 12 + res.id.size() + range_bytes * res.ranges.size();
    const std::size_t cid_length = 8 + bcid_entry_bytes * img.bcids.size() + cid_entry_bytes * img.cids.size();
    const std::size_t emule_cid_length =
        8 + part_hash_entry_bytes * img.part_hashes.size() + aich_entry_bytes * img.aich_leaves.size();
    const std::size_t hashtree_length = 4 + range_bytes * img.hashtree.size();
    // Each section adds 4 bytes for its length field, while the total leaves out its own 4. With
    // every list empty this is 12 + 33 + 8 + 12 + 12 + 8 = 85, in a file of 89 bytes.
    const std::size_t total = (4 + head_length) + (4 + progress_length) + (4 + resource_length) + (4 + cid_length) +
                              (4 + emule_cid_length) + (4 + hashtree_length);

    byte_writer out(total + 4);
    out.u32(static_cast<std::uint32_t>(total));

    out.u32(head_length);
    out.u32(img.version);
    out.u32(img.elapsed_ms);

    out.u32(static_cast<std::uint32_t>(progress_length));
    out.u64(img.file_size);
    out.u32(img.part_size);
    out.u32(progress_constant);
    out.u32(progress_filler);
    out.fill(progress_filler);
    out.ranges(img.on_disk);
    out.ranges(img.verified_parts);

    out.u32(static_cast<std::uint32_t>(resource_length));
    out.u32(static_cast<std::uint32_t>(img.resources.size()));
    for (const auto& res : img.resources) {
        out.u32(static_cast<std::uint32_t>(8 + res.id.size() + range_bytes * res.ranges.size()));
        out.u32(static_cast<std::uint32_t>(res.id.size()));
        out.bytes(res.id);
        out.ranges(res.ranges);
    }

    out.u32(static_cast<std::uint32_t>(cid_length));
    out.u32(static_cast<std::uint32_t>(img.bcids.size()));
    for (const auto& entry : img.bcids) {
        out.u32(entry.kind);
        out.u32(entry.index);
        // Hashes are written without a length, so each must have exactly the size counted in the
        // entry constants, or the entries after it would shift.
        out.bytes(entry.hash);
    }
    out.u32(static_cast<std::uint32_t>(img.cids.size()));
    for (const auto& entry : img.cids) {
        out.u32(entry.kind);
        out.bytes(entry.hash);
    }

    out.u32(static_cast<std::uint32_t>(emule_cid_length));
    out.u32(static_cast<std::uint32_t>(img.part_hashes.size()));
    for (const auto& [index, hash] : img.part_hashes) {
        out.u32(index);
        out.bytes(hash);
    }
    out.u32(static_cast<std::uint32_t>(img.aich_leaves.size()));
    for (const auto& leaf : img.aich_leaves) {
        out.u64(leaf.r.start);
        out.u64(leaf.r.length);
        out.bytes(leaf.hash);
    }

    out.u32(static_cast<std::uint32_t>(hashtree_length));
    out.ranges(img.hashtree);
    // str() returns a reference to the writer's member, so the move is needed to hand the bytes
    // over without a copy.
    return std::move(out.str());
}

emule_cfg_file::image emule_cfg_file::parse(std::string_view bytes, const emule_cfg_info& info) {
    image img;
    const std::uint64_t file_size = info.file_size();
    byte_reader file(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const std::uint32_t total = file.u32(read_error_text);
    // A copy of the reader marks where the counted bytes begin; it is compared with the total
    // after the fifth section.
    const byte_reader after_total = file;

    const std::uint32_t head_len = file.u32(head_error_text);
    if (head_len < head_length) format_error(head_error_text);
    byte_reader head = file.section(head_len, head_error_text);
    img.version = head.u32(head_error_text);
    img.elapsed_ms = head.u32(head_error_text);

    // The inner u32 runs before section does, so the length field is consumed first and the
    // section starts right behind it.
    byte_reader progress = file.section(file.u32(progress_error_text), progress_error_text);
    img.file_size = progress.u64(progress_error_text);
    img.part_size = progress.u32(progress_error_text);
    // A file recorded for another download would change this one's identity.
    if (img.file_size != file_size || img.part_size != info.part_size()) format_error(size_error_text);
    progress.u32(progress_error_text);
    // The filler is skipped by its recorded length, so files with more or less of it than save
    // writes are read as well.
    progress.skip(progress.u32(progress_error_text), progress_error_text);
    img.on_disk = progress.ranges(file_size, progress_error_text);
    img.verified_parts = progress.ranges(file_size, progress_error_text);

    byte_reader resources = file.section(file.u32(resource_error_text), resource_error_text);
    // The count is held to the smallest possible record, 12 bytes with its length field; the true
    // length of each record is checked when its section is taken.
    const std::uint32_t resource_count = resources.count(4 + resource_record_min_bytes, resource_error_text);
    img.resources.reserve(resource_count);
    for (std::uint32_t i = 0; i < resource_count; ++i) {
        const std::uint32_t record_length = resources.u32(resource_error_text);
        byte_reader record = resources.section(record_length, resource_error_text);
        image::resource res;
        res.id = record.bytes(record.u32(resource_range_error_text), resource_range_error_text);
        res.ranges = record.ranges(file_size, resource_range_error_text);
        img.resources.push_back(std::move(res));
    }

    byte_reader cid = file.section(file.u32(cid_error_text), cid_error_text);
    const std::uint32_t bcid_count = cid.count(bcid_entry_bytes, cid_error_text);
    img.bcids.reserve(bcid_count);
    std::vector<std::uint32_t> indexes;
    indexes.reserve(bcid_count);
    for (std::uint32_t i = 0; i < bcid_count; ++i) {
        emule_bcid_entry entry;
        entry.kind = cid.u32(cid_error_text);
        entry.index = cid.u32(cid_error_text);
        entry.hash = cid.bytes(emule_cfg_info::sha1_size, cid_error_text);
        // Indexes are bounded here because apply uses them as keys without another check.
        if (entry.index >= info.bcid_block_count()) format_error(cid_error_text);
        indexes.push_back(entry.index);
        img.bcids.push_back(std::move(entry));
    }
    // apply puts the entries into a map, where a repeated index would silently replace the earlier
    // hash.
    if (has_duplicates(std::move(indexes))) format_error(cid_error_text);
    const std::uint32_t cid_count = cid.count(cid_entry_bytes, cid_error_text);
    img.cids.reserve(cid_count);
    for (std::uint32_t i = 0; i < cid_count; ++i) {
        emule_cid_entry entry;
        entry.kind = cid.u32(cid_error_text);
        entry.hash = cid.bytes(emule_cfg_info::sha1_size, cid_error_text);
        img.cids.push_back(std::move(entry));
    }

    byte_reader emule_cid = file.section(file.u32(emule_cid_error_text), emule_cid_error_text);
    const std::uint32_t part_hash_count = emule_cid.count(part_hash_entry_bytes, emule_cid_error_text);
    img.part_hashes.reserve(part_hash_count);
    // indexes was moved from above, so its content is unspecified until it is cleared for reuse.
    indexes.clear();
    for (std::uint32_t i = 0; i < part_hash_count; ++i) {
        const std::uint32_t index = emule_cid.u32(emule_cid_error_text);
        if (index >= info.part_count()) format_error(emule_cid_error_text);
        indexes.push_back(index);
        img.part_hashes.emplace_back(index, emule_cid.bytes(emule_cfg_info::md4_size, emule_cid_error_text));
    }
    if (has_duplicates(std::move(indexes))) format_error(emule_cid_error_text);
    const std::uint32_t aich_count = emule_cid.count(aich_entry_bytes, emule_cid_error_text);
    img.aich_leaves.reserve(aich_count);
    for (std::uint32_t i = 0; i < aich_count; ++i) {
        image::aich_leaf leaf;
        leaf.r = emule_cid.inside_range(file_size, emule_cid_error_text);
        leaf.hash = emule_cid.bytes(emule_cfg_info::sha1_size, emule_cid_error_text);
        img.aich_leaves.push_back(std::move(leaf));
    }

    // The last section is optional, and the total tells whether it is there: with every list empty
    // and a total of 85, the first five sections use 77 bytes and 8 remain for it.
    if (file.consumed_from(after_total) < total) {
        byte_reader hashtree = file.section(file.u32(hashtree_error_text), hashtree_error_text);
        img.hashtree = hashtree.ranges(file_size, hashtree_error_text);
        img.has_hashtree = true;
    }
    return img;
}

// Expects an image that parse accepted for the same info: ranges and indexes are not checked again
// here.
void emule_cfg_file::apply(const image& img, emule_cfg_info& info) {
    info.set_elapsed_ms(img.elapsed_ms);
    const range_queue verified_parts(img.verified_parts);
    info.set_verified_parts(verified_parts);
    verified_parts.unite(range_queue(img.on_disk), info.on_disk_ranges());
    // Whatever the file records as on disk also counts as written, so both sets start out equal.
    info.written_ranges() = info.on_disk_ranges();

    for (const auto& res : img.resources) info.resource_record().add(res.id, range_queue(res.ranges));

    std::map<std::uint32_t, std::string> bcids;
    // Only index and hash are carried over; the entry's kind is not passed on.
    for (const auto& entry : img.bcids) bcids[entry.index] = entry.hash;
    info.replace_bcids(bcids);
    info.replace_cids(img.cids);

    // Only a whole set (every index from 0 to the part count - 1 once) can be
    // proven by the file hash; a partial one leaves the known hashes as they
    // are.
    if (img.part_hashes.size() == info.part_count()) {
        info.set_part_hashes(std::map<std::uint32_t, std::string>(img.part_hashes.begin(), img.part_hashes.end()));
    }

    for (const auto& leaf : img.aich_leaves) {
        AICH_hash_tree* node = info.aich_tree().find_node(leaf.r.start, leaf.r.length);
        // A leaf that matches no leaf node of the current tree is skipped. set_hash gets a bare
        // pointer, which relies on parse having read exactly sha1_size bytes.
        if (node != nullptr && node->is_leaf()) node->set_hash(reinterpret_cast<const std::uint8_t*>(leaf.hash.data()));
    }
    if (img.has_hashtree) {
        info.aich_hashed_ranges().unite(range_queue(img.hashtree));
    } else {
        // Without the section there is no record of which ranges were hashed, so the whole file is
        // marked; an empty section adds nothing.
        info.aich_hashed_ranges().add_range(range(0, img.file_size));
    }
}
