/*
 * Turns a parsed link and a chosen folder into part counts and file paths, and passes hash and
 * completion questions to the data manager. init copies the link's fields, but the path getters
 * return an empty string until set_location has accepted a folder and a name. Names on that route
 * are cut first and sanitized second, and members change only after both steps succeed. The data
 * manager pointer may be null, so each use of it is guarded.
 */
#include "task/task_file_info.h"

#include <algorithm>

#include "runtime/block_size.h"
#include "runtime/character_iterator.h"
#include "runtime/file_utility.h"
#include "runtime/hex_codec.h"

namespace {

// Takes an unsigned char because a plain char may be signed: UTF-8 bytes from 0x80 up would then
// be negative, compare below 0x20 and count as control bytes.
bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// `name` cut to at most `length` bytes; a UTF-8 name is cut before the
// character that would be split.
std::string cut_name(const std::string& name, std::size_t length) {
    if (name.size() <= length) return name;
    // name[length] is the first byte dropped; while it is a continuation byte (10xxxxxx) the cut
    // moves back. With bytes 61 C3 A9 and length 2, A9 moves the cut to 1, C3 stops it, and 61
    // remains.
    if (utf_8_decoder(name).is_valid()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    return name.substr(0, length);
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + '/' + name;
}

}  // namespace

bool sanitize_file_name(std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || is_control_byte(static_cast<unsigned char>(c))) return false;
    }
    // A second pass, so that a name refused above is still unchanged. Different names can become
    // equal here: "a:b" and "a?b" both give "axb".
    for (char& c : name) {
        switch (c) {
        case '?':
        case '\\':
        case '|':
        case '<':
        case '>':
        case ':':
        case '*':
            c = 'x';
            break;
        default:
            break;
        }
    }
    return true;
}

task_file_info::task_file_info(const ed2k_file_link& link, const std::string& cfg_folder,
                               task_file_data_manager* data_manager, bool complete)
    : _complete(complete) {
    init(link, cfg_folder, data_manager);
}

void task_file_info::init(const ed2k_file_link& link, const std::string& cfg_folder,
                          task_file_data_manager* data_manager) {
    _data_manager = data_manager;
    _file_name = link.get_file_name();
    _file_hash = link.get_file_hash();
    _aich_hash = link.get_aich_hash();
    _part_hashes = link.get_part_hashes();
    _file_size = link.get_file_size();
    _cfg_folder = cfg_folder;

    // With parts of 9728000 bytes, a size of 19456000 gives 2 parts, 3 eD2k parts and 3 part
    // hashes; 20000000 gives 3, 3 and 3; 5000000 gives 1, 1 and 0.
    const std::uint64_t whole_parts = _file_size / emule_part_size;
    const bool has_rest = _file_size % emule_part_size != 0;
    if (_file_size == 0) {
        _part_count = _ed2k_part_count = _part_hash_count = 0;
    } else {
        _part_count = static_cast<std::uint32_t>(whole_parts + (has_rest ? 1 : 0));
        _ed2k_part_count = static_cast<std::uint32_t>(whole_parts + 1);
        _part_hash_count = _file_size < emule_part_size ? 0 : _ed2k_part_count;
    }
}

bool task_file_info::set_location(const std::string& save_folder, const std::string& cfg_folder,
                                  const std::string& file_name) {
    if (save_folder.empty() || save_folder.size() > max_path_length) return false;
    // The check above keeps this subtraction from wrapping. A folder of exactly 196 bytes leaves
    // no room, so the name becomes empty and is refused below.
    std::string name = cut_name(file_name, max_path_length - save_folder.size());
    if (!sanitize_file_name(name)) return false;
    _save_folder = save_folder;
    _cfg_folder = cfg_folder;
    _file_name = std::move(name);
    _has_location = true;
    return true;
}

void task_file_info::set_aich_hash(const std::uint8_t* root) {
    _aich_hash.assign(root, aich_hash::size);
    if (_data_manager != nullptr) _data_manager->set_aich_root(_aich_hash.data());
}

std::string task_file_info::join(const std::string& name) const { return join_path(_save_folder, name); }

std::string task_file_info::get_full_path() const { return _has_location ? join(_file_name) : std::string(); }

std::string task_file_info::get_temp_path(bool temporary) const {
    if (!_has_location) return std::string();
    return temporary ? get_full_path() + temp_extension : get_full_path();
}

// Although const, this reads the disk and may create the folder, so the answer can differ between
// calls.
std::string task_file_info::get_cfg_path() const {
    if (!_has_location) return std::string();
    const std::string name = hash_to_hex(_file_hash.data()) + ".cfg";
    const std::string beside_data = join(name);
    if (_cfg_folder.empty() || is_file_exist(beside_data)) return beside_data;
    if (!is_directory(_cfg_folder)) create_directory(_cfg_folder);
    // Tests the folder itself, not the result of create_directory, so one that something else
    // created meanwhile is accepted too.
    if (!is_directory(_cfg_folder)) return beside_data;
    return join_path(_cfg_folder, name);
}

bool task_file_info::is_range_complete(std::uint64_t start, std::uint64_t end) const {
    if (_complete) return true;
    return _data_manager != nullptr && _data_manager->is_range_verified(start, end);
}

std::string task_file_info::get_part_hashes() const {
    std::string out;
    if (_data_manager == nullptr) return out;
    for (std::uint32_t i = 0; i < _part_hash_count; ++i) {
        kademlia_uint128 hash;
        // A skipped hash leaves no gap: with one of three missing the string has 32 bytes, and
        // set_part_hash_string would refuse it because it wants 48.
        if (_data_manager->get_part_hash(i, hash)) out += hash.to_string();
    }
    return out;
}

bool task_file_info::set_part_hash_string(const std::string& hashes) {
    if (_data_manager == nullptr) return false;
    if (hashes.size() != std::size_t{_part_hash_count} * kademlia_uint128::size) return false;
    for (std::uint32_t i = 0; i < _part_hash_count; ++i) {
        kademlia_uint128 hash;
        hash.assign(hashes.data() + std::size_t{i} * kademlia_uint128::size, kademlia_uint128::size);
        _data_manager->set_part_hash(i, hash);
    }
    return _data_manager->is_hash_set_complete();
}

bool task_file_info::set_part_hashes(const std::vector<kademlia_uint128>& hashes) {
    if (_data_manager == nullptr || hashes.size() != _part_hash_count) return false;
    // A complete set is left as it is; `hashes` is neither compared with it nor kept.
    if (_data_manager->is_hash_set_complete()) return true;
    for (std::uint32_t i = 0; i < _part_hash_count; ++i) _data_manager->set_part_hash(i, hashes[i]);
    if (!_data_manager->is_hash_set_complete()) return false;
    _part_hashes = hashes;
    return true;
}

bool task_file_info::is_hash_set_complete() const {
    return _data_manager != nullptr && _data_manager->is_hash_set_complete();
}

void task_file_info::build_part_status(std::vector<std::uint8_t>& out) const {
    if (_data_manager == nullptr) return;
    out.clear();
    out.reserve(_ed2k_part_count);
    for (std::uint32_t i = 0; i < _ed2k_part_count; ++i) {
        const std::uint64_t start = std::uint64_t{i} * emule_part_size;
        // For an exact multiple of the part size the last range is empty: at 19456000 bytes, part
        // 2 starts and ends at 19456000.
        const std::uint64_t end = std::min(_file_size, start + emule_part_size);
        out.push_back(_data_manager->is_range_verified(start, end) ? 1 : 0);
    }
}

void task_file_info::to_ed2k_file_link(ed2k_file_link& out) const {
    out = ed2k_file_link(_file_name, _file_size, _file_hash.data());
    out.set_aich_hash(_aich_hash.data());
    // These come from the list that init and set_part_hashes fill, not from the data manager.
    out.set_part_hashes(_part_hashes);
}
