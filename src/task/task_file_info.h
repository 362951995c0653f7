// task_file_info: the identity and location of one task's file: its eD2k
// hash and size, its name and folders, its AICH root and part hashes, and
// the part counts that follow from the size. It builds the paths that the
// data manager opens (final file, temporary data file, configuration file)
// and keeps the name safe for the file system; for part hashes and
// completion it asks the task's data manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/aich_hash.h"
#include "runtime/kademlia_uint128.h"
#include "task/ed2k_file_link.h"

// What the file information asks of the task's data manager, which
// implements it.
class task_file_data_manager {
public:
    // Takes the file's AICH root (20 bytes).
    virtual void set_aich_root(const std::uint8_t* root) = 0;
    // True when [start, end) of the file is verified.
    virtual bool is_range_verified(std::uint64_t start, std::uint64_t end) = 0;
    // The hash of part `index`; false when the data manager has none.
    virtual bool get_part_hash(std::uint32_t index, kademlia_uint128& hash) = 0;
    virtual void set_part_hash(std::uint32_t index, const kademlia_uint128& hash) = 0;
    // True when the data manager holds every part hash of the file.
    virtual bool is_hash_set_complete() = 0;

protected:
    ~task_file_data_manager() = default;
};

// Makes `name` safe as the name of a file inside a folder, in place: each of
// ? \ | < > : * becomes 'x'. False, with the name unchanged, for a name that
// no file inside a folder may carry: an empty name, "." or "..", or one
// holding a '/', a NUL byte (a "%00" in a link) or another control byte
// (below 0x20, or 0x7F). Every name that comes from a link, a rename or a
// peer goes through this before it becomes part of a path.
bool sanitize_file_name(std::string& name);

class task_file_info {
public:
    // The longest save folder, and the longest save folder and name
    // together, in bytes.
    static constexpr std::size_t max_path_length = 196;
    // The extension of the temporary data file.
    static constexpr const char* temp_extension = ".emule.qx";

    // Takes the identity from `link` (init); `complete` is set for a file
    // known to be complete. `data_manager` may be null; it is not owned.
    task_file_info(const ed2k_file_link& link, const std::string& cfg_folder, task_file_data_manager* data_manager,
                   bool complete = false);

    // Keeps the data manager, takes name, hash, AICH root, part hashes and
    // size from the link, sets the configuration folder and computes the
    // part counts.
    void init(const ed2k_file_link& link, const std::string& cfg_folder, task_file_data_manager* data_manager);

    // Sets where the file lies. The name is cut so that folder and name
    // together take at most 196 bytes (at a UTF-8 character boundary when
    // the name is UTF-8), then sanitized. False, with nothing changed, when
    // the save folder is empty or longer than 196 bytes or the name is
    // refused: the paths never fall back to the working folder, and never
    // leave their folders.
    bool set_location(const std::string& save_folder, const std::string& cfg_folder, const std::string& file_name);

    const std::string& get_file_name() const { return _file_name; }
    const kademlia_uint128& get_file_hash() const { return _file_hash; }
    std::uint64_t get_file_size() const { return _file_size; }
    const aich_hash& get_aich_hash() const { return _aich_hash; }
    const std::string& get_save_folder() const { return _save_folder; }
    const std::string& get_cfg_folder() const { return _cfg_folder; }

    // Stores the root (20 bytes) and hands it to the data manager.
    void set_aich_hash(const std::uint8_t* root);

    // The final file: save folder joined with the file name. Empty while no
    // location was set.
    std::string get_full_path() const;
    // The full path, followed by ".emule.qx" when `temporary` is set.
    std::string get_temp_path(bool temporary) const;
    // The configuration file: the 32 upper-case hex digits of the hash and
    // ".cfg", in the save folder when no configuration folder is set or a
    // file of that name already lies there; otherwise in the configuration
    // folder, which is created (one level) when missing; back in the save
    // folder when it cannot be. Empty while no location was set.
    std::string get_cfg_path() const;

    // True when the complete flag is set, else the data manager's answer.
    bool is_range_complete(std::uint64_t start, std::uint64_t end) const;

    // The part hashes the data manager holds, as one string of 16-byte
    // entries; an index it lacks is skipped.
    std::string get_part_hashes() const;
    // Refused (false) unless `hashes` has 16 bytes for each part hash;
    // otherwise hands each to the data manager and answers whether its hash
    // set is then complete.
    bool set_part_hash_string(const std::string& hashes);
    // Refused (false) unless the list has one entry for each part hash. True
    // at once when the data manager's hash set is complete; otherwise hands
    // each entry to it, and when its set is then complete keeps the list.
    bool set_part_hashes(const std::vector<kademlia_uint128>& hashes);
    bool is_hash_set_complete() const;
    const std::vector<kademlia_uint128>& get_part_hash_list() const { return _part_hashes; }

    // One byte per eD2k part: 1 when the part's range is verified, else 0.
    // Nothing without a data manager.
    void build_part_status(std::vector<std::uint8_t>& out) const;

    // A link of name, size, hash, AICH root and part hashes.
    void to_ed2k_file_link(ed2k_file_link& out) const;

    // ceil(size / 9728000).
    std::uint32_t get_part_count() const { return _part_count; }
    // floor(size / 9728000) + 1: an exact multiple ends with an empty part.
    std::uint32_t get_ed2k_part_count() const { return _ed2k_part_count; }
    // 0 below 9728000 bytes (the file hash is the only hash), else the eD2k
    // part count.
    std::uint32_t get_part_hash_count() const { return _part_hash_count; }

    // 9 at construction, 2 once the file is complete.
    std::uint32_t get_upload_class() const { return _upload_class; }
    void set_upload_class(std::uint32_t upload_class) { _upload_class = upload_class; }
    bool is_complete() const { return _complete; }
    void set_complete(bool complete) { _complete = complete; }

    task_file_data_manager* get_data_manager() const { return _data_manager; }

private:
    std::string join(const std::string& name) const;

    kademlia_uint128 _file_hash;
    std::uint64_t _file_size = 0;
    std::string _file_name;
    std::string _save_folder;
    std::string _cfg_folder;
    aich_hash _aich_hash;
    std::vector<kademlia_uint128> _part_hashes;
    std::uint32_t _upload_class = 9;
    bool _complete = false;
    // Set once set_location accepted a folder and name; the paths are built
    // only from those.
    bool _has_location = false;
    task_file_data_manager* _data_manager = nullptr;
    std::uint32_t _part_count = 0;
    std::uint32_t _ed2k_part_count = 0;
    std::uint32_t _part_hash_count = 0;
};
