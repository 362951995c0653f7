// emule_verify_manager: decides when a download's data is proven. It queues
// an MD4 check of every part that becomes wholly written (or is found on
// disk unverified at start), tracks which verified parts are on disk, raises
// the completion of the download once, and hands corrupt parts to the
// repair objects, with at most `ich_queue_len` parts in ICH at once.
//
// It builds both repair objects (AICH block recovery and ICH), which share
// one bound on the memory of their correction buffers
// (max_correction_bytes_per_task). Without an ICH object (set_recoveries
// may take it away), a corrupt part handed to ICH is downloaded again: its
// bytes leave the written and on-disk ranges (the host drops what it holds
// of them), the resources that delivered it are named, and the next
// complete copy is checked as a new part.
//
// All hashing runs as jobs of one hash calculation manager, which reads the
// file through this object (its emule_hash_file_helper face) and, with a
// running kernel thread, yields between steps so that a long check never
// holds the event loop. When the part check takes held bytes, the io
// transfer keeps copies of the bytes written (hold_writes, for the cfg's
// parts): a part check takes those of its part that are still held
// (take_held) in place of reading them back.
// Copies of bytes found verified or corrupt are forgotten: no check takes
// them.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "emule/emule_data_manager/emule_part_recovery.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_cfg_info;
class emule_cfg_info_manager;
class emule_data_event_publisher;
class emule_file_manager;
class emule_id_calculator;
class emule_io_transfer;
class emule_part_check;
class thread_delegate_call;

class emule_verify_manager : public emule_data_manager_inner_event,
                             public emule_hash_file_helper,
                             public emule_recovery_results {
public:
    // None of the five is owned; all must outlive the manager. Registers as
    // an inner listener of the publisher.
    emule_verify_manager(emule_data_event_publisher* publisher, emule_cfg_info* cfg_info,
                         emule_cfg_info_manager* cfg_info_manager, emule_io_transfer* io_transfer,
                         emule_file_manager* file_manager);
    ~emule_verify_manager() override;

    emule_verify_manager(const emule_verify_manager&) = delete;
    emule_verify_manager& operator=(const emule_verify_manager&) = delete;

    // Queues the checks and id jobs that the data on disk needs. A download
    // that is complete with every id computed finishes at once (a restart
    // after the last save but before the move to the final name).
    void start();

    // Recovery of corrupt parts.
    void start_ich(const range& part);
    void start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length);
    range_queue get_recovering_ranges() const;
    std::uint64_t get_repair_bytes() const;
    void get_part_resources(const range& r, std::vector<std::pair<range_queue, std::string>>& out) const;
    // Hands bytes delivered for parts under repair to the recovery that
    // holds each part; data is null for a delivery without bytes.
    void feed_recovery(const range& block, const range_queue& under_repair, const std::uint8_t* data,
                       const std::string& resource_id);

    // Queues a check of every wholly written part that is neither verified
    // nor corrupt nor under repair (after the hash set became complete).
    void recheck_unverified_parts();

    // Results of the repair objects.
    void on_aich_blocks_good(const std::vector<range>& blocks) override;
    void on_aich_blocks_repaired(const std::vector<range>& blocks, const std::vector<std::string>& hashes) override;
    void on_ich_part_repaired(const range& part, const std::string& resource_id,
                              const std::vector<std::pair<range, std::string>>& block_hashes) override;

    // Replaces the repair objects (owned from now on; either may be null).
    void set_recoveries(std::unique_ptr<emule_part_recovery> aich, std::unique_ptr<emule_part_recovery> ich);
    emule_part_recovery* aich_recovery() const { return _aich_recovery_ptr.get(); }
    emule_part_recovery* ich_recovery() const { return _ich_recovery_ptr.get(); }
    // The memory the repair objects' buffers hold, and its bound.
    emule_correction_budget& correction_budget() { return _budget; }

    bool is_completion_raised() const { return _completion_raised; }
    bool is_idle() const;
    std::size_t ich_limit() const { return _ich_limit; }
    const std::set<range>& ich_running() const { return _ich_running; }
    const std::set<range>& ich_waiting() const { return _ich_waiting; }
    emule_id_calculator* id_calculator() const { return _id_calculator_ptr.get(); }
    emule_hash_calc_manager* hash_calc_manager() const { return _hash_calc_manager_ptr.get(); }

    // emule_hash_file_helper
    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override;
    void hint(const range& r) override;
    // The io transfer's copies of the bytes just written (emule_held_writes).
    emule_held_bytes take_held(std::uint64_t position, std::uint64_t length, const range& job) override;

    // emule_data_manager_inner_event
    void range_verified(const range& r, bool repaired) override;
    void range_corrupt(const range& r) override;
    void range_repaired(const range& r) override;
    void on_disk(const range_queue& ranges) override;
    void read_done(const range_queue& ranges) override;
    void read_failed(const range_queue& ranges) override;
    void range_written(const range& r) override;
    void hash_job_done(const range& r) override;

private:
    // Queues a check of every whole part of r that is written and not yet
    // verified, corrupt, under repair or queued.
    void queue_part_checks(const range& r);
    void check_complete();
    // Forgets the held copies of windows that r touches.
    void drop_held(const range& r, bool keep_handed = false);
    // The block spans two parts.
    bool crosses_part_edge(const range& block) const;
    // Some block-id block that touches r spans two parts and has no id yet.
    bool waits_for_crossing_bcid(const range& r) const;
    bool is_under_recovery(const range& part) const;
    void redownload_part(const range& part);
    void save();

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_cfg_info_manager* _cfg_info_manager_ptr;
    emule_io_transfer* _io_transfer_ptr;
    emule_file_manager* _file_manager_ptr;
    // Runs the hash calculation manager's later steps on the kernel thread.
    std::unique_ptr<thread_delegate_call> _step_poster_ptr;
    std::unique_ptr<emule_hash_calc_manager> _hash_calc_manager_ptr;
    std::unique_ptr<emule_part_check> _part_check_ptr;
    std::unique_ptr<emule_id_calculator> _id_calculator_ptr;
    emule_correction_budget _budget;
    std::unique_ptr<emule_part_recovery> _aich_recovery_ptr;
    std::unique_ptr<emule_part_recovery> _ich_recovery_ptr;
    std::set<range> _ich_waiting;
    std::set<range> _ich_running;
    std::size_t _ich_limit;
    bool _completion_raised = false;
};
