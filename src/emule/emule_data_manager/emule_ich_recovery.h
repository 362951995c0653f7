// emule_ich_recovery: repairs a corrupt part without AICH data. It reads
// the part's current content back from disk (in 65536-byte steps) into a
// correction buffer, lets the dispatcher fetch the part again, and keeps each
// resource's new bytes apart wherever they differ from the disk copy. Each
// time one resource has delivered a further 184320-byte block with
// differing bytes, it computes the MD4 of the part as that resource's bytes
// laid over the disk copy; when it is the part hash, the resource's bytes
// are written back widened to 4096-byte pages (the rest of each page from
// the disk copy), the AICH leaves of the blocks they touch are recomputed,
// and the part is verified. A resource that has covered the whole part
// without giving the part hash (an identical re-send among them, with no MD4
// at all) is blamed and its bytes dropped.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_data_manager/emule_correct_buffer.h"
#include "emule/emule_data_manager/emule_part_recovery.h"

class emule_cfg_info;
class emule_data_event_publisher;
class emule_hash_file_helper;
class emule_io_transfer;

class emule_ich_recovery : public emule_part_recovery {
public:
    static constexpr std::uint32_t read_step = 65536;
    static constexpr std::uint64_t page_size = 4096;

    // None is owned; all outlive the object. The part is read back through
    // `reader` (the verification manager's reads for check) and written
    // through `io_transfer`. `budget` may be null (no bound).
    emule_ich_recovery(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info, emule_io_transfer* io_transfer,
                       emule_hash_file_helper* reader, emule_recovery_results* results,
                       emule_correction_budget* budget = nullptr);
    ~emule_ich_recovery() override;
    emule_ich_recovery(const emule_ich_recovery&) = delete;
    emule_ich_recovery& operator=(const emule_ich_recovery&) = delete;

    bool has_part(const range& part) const override { return _parts.count(part) != 0; }
    bool has_parts() const override { return !_parts.empty(); }
    void start(const range& part) override;
    void feed(const range& part, const range& data_range, const std::uint8_t* data,
              const std::string& resource_id) override;
    void on_read_done(const range& r) override;
    range_queue get_recovering_ranges() const override;
    std::uint64_t get_repair_bytes() const override;
    void get_part_resources(const range& r, std::map<std::string, range_queue>& out) const override;

    // The bytes of a held part read back from disk so far.
    range_queue disk_ranges(const range& part) const;
    std::uint64_t held_bytes() const;

private:
    struct resource_copy {
        std::unique_ptr<emule_correct_buffer> buffer;
        // Delivered bytes that need no further checking.
        range_queue settled;
    };
    struct part_state {
        std::map<std::string, resource_copy> resources;
        std::unique_ptr<emule_correct_buffer> disk;
        range part;
        range unread;
        range_queue received;
        std::string expected_md4;
    };

    // 1 repaired, -1 the resource is bad, 0 nothing yet.
    int check(part_state& state, const range& data_range, const std::uint8_t* data, const std::string& resource_id);
    bool ready(const part_state& state, const range& r, const resource_copy& copy) const;
    bool candidate_md4(const part_state& state, const resource_copy& copy, std::string& out) const;
    bool same_as_disk(const part_state& state, const range& r, const std::uint8_t* data) const;
    void read_back(part_state& state, range r);
    void add_to_disk_copy(part_state& state, const range& r, const std::uint8_t* bytes);
    void write_back(part_state& state, const std::string& resource_id);
    std::vector<std::pair<range, std::string>> block_hashes(const part_state& state, const resource_copy& copy) const;
    // Hashes [r] in file order from `mine` where it is buffered, else from the
    // disk copy.
    void hash_over(const part_state& state, const range& r, const emule_correct_buffer& mine,
                   const std::function<void(const std::uint8_t*, std::size_t)>& update) const;
    void drop_resource(part_state& state, std::map<std::string, resource_copy>::iterator it);
    void shed(part_state& state, const std::string& keep);

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_io_transfer* _io_transfer_ptr;
    emule_hash_file_helper* _reader_ptr;
    emule_recovery_results* _results_ptr;
    emule_correction_budget* _budget_ptr;
    std::map<range, part_state> _parts;
};
