// null_task: a kernel task for tests that answers every operation with a
// neutral value: no host objects, no file information, no components, a
// running download that supports every kind, is not stopping and has its
// window at offset 0. Start, stop and the pipe notifications do nothing.
// A test derives from it and overrides only what it looks at.
#pragma once

#include <cstdint>

#include "task/emule_task.h"

class null_task : public emule_task {
public:
    explicit null_task(std::uint32_t kind = kind_download) : emule_task(kind) {}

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
    std::uint32_t get_state() override { return state_running; }
    void set_state(std::uint32_t) override {}
    const ed2k_file_link* get_ed2k_link() override { return nullptr; }
    task_file_info* get_file_info() override { return nullptr; }
    emule_source_list* get_source_list() override { return nullptr; }
    emule_data_manager* get_data_manager() override { return nullptr; }
    emule_event_publisher* get_event_publisher() override { return nullptr; }
    download_speed_limit* get_speed_limit() override { return nullptr; }
    download_speed_limit* get_priority_speed_limit() override { return nullptr; }
    dispatcher_bridge* get_dispatcher_bridge() override { return nullptr; }
    bool is_stopping() override { return false; }
    std::uint64_t get_window_offset() override { return 0; }
    void on_pipe_created(IDataPipe*) override {}
    void on_pipe_closed(IDataPipe*) override {}
};
