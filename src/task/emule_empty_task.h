// emule_empty_task: the placeholder task that holds incoming peers until
// their first file request names a file. Its file has the all-zero hash (so
// a peer's protocol handler reports every file it names), it is always
// stopped and stopping, accepts every kind, and has no host objects: no stop
// event, resource information, message object, speed limits or dispatcher
// bridge. Start, stop and the notifications do nothing. As the file of its
// peers it has no name, size, parts, part hashes or sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_p2p_file.h"
#include "task/ed2k_file_link.h"
#include "task/emule_task.h"
#include "task/task_file_info.h"

class emule_empty_task : public emule_task, public emule_p2p_file {
public:
    emule_empty_task();
    ~emule_empty_task() override = default;

    void start() override {}
    void stop_and_wait() override {}
    void request_stop() override {}
    manual_reset_event* get_stop_event() override { return nullptr; }
    resource_info_ex* get_resource_info() override { return nullptr; }
    connect_info* get_connect_info() override { return nullptr; }
    void set_resource_entry(int, const resource_setting_entry&) override {}
    void set_resource_tuning(int, std::int32_t, std::int32_t) override {}
    bool is_kind_supported(std::uint32_t) override { return true; }
    void set_acceleration_mode(std::uint32_t) override {}
    std::uint32_t get_state() override { return state_stopped; }
    void set_state(std::uint32_t) override {}
    const ed2k_file_link* get_ed2k_link() override { return &_link; }
    task_file_info* get_file_info() override { return &_file_info; }
    // The placeholder keeps no source list: its peers are the connection
    // manager's.
    emule_source_list* get_source_list() override { return nullptr; }
    emule_data_manager* get_data_manager() override { return nullptr; }
    // Null: the peers of the placeholder are heard by the connection
    // manager alone.
    emule_event_publisher* get_event_publisher() override { return nullptr; }
    download_speed_limit* get_speed_limit() override { return nullptr; }
    download_speed_limit* get_priority_speed_limit() override { return nullptr; }
    dispatcher_bridge* get_dispatcher_bridge() override { return nullptr; }
    bool is_stopping() override { return true; }
    std::uint64_t get_window_offset() override { return 0; }
    void on_pipe_created(IDataPipe*) override {}
    void on_pipe_closed(IDataPipe*) override {}
    // Never in the task list.
    bool stop_for_kernel_stop() override { return false; }

    // emule_p2p_file: the all-zero hash, nothing else.
    const kademlia_uint128& get_file_hash() const override { return _file_info.get_file_hash(); }
    std::uint64_t get_file_size() const override { return 0; }
    std::string get_file_name() const override { return std::string(); }
    void get_part_status(std::vector<bool>& parts) const override { parts.clear(); }
    bool is_hash_set_complete() const override { return false; }
    std::uint32_t get_part_count() const override { return 0; }
    bool get_part_hash(std::uint32_t, kademlia_uint128&) const override { return false; }
    void set_part_hashes(const std::vector<kademlia_uint128>&) override {}
    std::uint32_t get_source_count() const override { return 0; }

private:
    ed2k_file_link _link;
    task_file_info _file_info;
};
