// emule_task: the base of every unit of transfer work in the kernel: an
// eD2k download, an upload-only share of a completed file, a sub task over
// a file the host downloads by other means, and the placeholder that holds
// incoming peers until they name a file. Peers, pipes, logics and the
// host-facing objects reach a task's components through this interface
// without knowing its kind.
//
// The base holds what every task has: the type id that marks a kernel task,
// the kind, the host's origin record and the six transfer counters. State
// changing operations run on the kernel thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host_api/task_records.h"
#include "task/ed2k_file_link.h"

class connect_info;
class dispatcher_bridge;
class download_speed_limit;
class ed2k_file_link;
class emule_data_manager;
class emule_event_publisher;
class emule_source_list;
class manual_reset_event;
class resource_info_ex;
class task_file_info;
struct IDataPipe;
struct resource_setting_entry;

class emule_task {
public:
    // The type id of every kernel task.
    static constexpr std::uint32_t task_type_id = 5213;

    enum task_kind : std::uint32_t {
        kind_download = 0,
        // An upload-only share of a completed file, made by the upload manager.
        kind_upload = 2,
    };

    enum task_state : std::uint32_t {
        state_running = 0,
        state_stopped = 10,
        state_complete = 11,
        state_failed = 12,
    };

    explicit emule_task(std::uint32_t kind);
    // A task is destroyed through its most derived class.
    virtual ~emule_task();
    emule_task(const emule_task&) = delete;
    emule_task& operator=(const emule_task&) = delete;

    // The operations every kind of task implements, in slot order.
    virtual void start() = 0;
    // Requests the stop and blocks until the task has stopped; never called
    // on the kernel thread.
    virtual void stop_and_wait() = 0;
    virtual void request_stop() = 0;
    // The manual-reset event set once the task has stopped; may be null.
    virtual manual_reset_event* get_stop_event() = 0;
    virtual resource_info_ex* get_resource_info() = 0;
    // The task's channel for user-visible messages.
    virtual connect_info* get_connect_info() = 0;
    virtual std::uint32_t reserved_query_6() { return 0; }
    virtual void reserved_7(std::uintptr_t) {}
    // Stores a host resource-setting entry.
    virtual void set_resource_entry(int index, const resource_setting_entry& entry) = 0;
    // Stores two values at `index` of the two three-entry tuning arrays.
    virtual void set_resource_tuning(int index, std::int32_t value_a, std::int32_t value_b) = 0;
    virtual bool is_kind_supported(std::uint32_t kind) = 0;
    virtual void set_acceleration_mode(std::uint32_t mode) = 0;
    virtual void set_type_id(std::uint32_t type_id) { _type_id = type_id; }
    virtual std::uint32_t get_type_id() { return _type_id; }
    virtual void reserved_14(std::uintptr_t) {}
    virtual std::uint32_t reserved_query_15() { return 0; }
    // task_state; each kind of task keeps its own.
    virtual std::uint32_t get_state() = 0;
    virtual void set_state(std::uint32_t state) = 0;
    // The link the task was made from.
    virtual const ed2k_file_link* get_ed2k_link() = 0;
    // Null before the first start.
    virtual task_file_info* get_file_info() = 0;
    // The file's link as host threads may read it: a copy, never the file
    // information that the kernel thread changes.
    virtual void get_file_link(ed2k_file_link& out) { out = *get_ed2k_link(); }
    virtual emule_source_list* get_source_list() = 0;
    // Null before the first start.
    virtual emule_data_manager* get_data_manager() = 0;
    virtual emule_event_publisher* get_event_publisher() = 0;
    // The limit for ordinary peers, and for peers that carry the origin-2
    // mark (may be null).
    virtual download_speed_limit* get_speed_limit() = 0;
    virtual download_speed_limit* get_priority_speed_limit() = 0;
    // Null for upload-only tasks.
    virtual dispatcher_bridge* get_dispatcher_bridge() = 0;
    // True while the task is stopping.
    virtual bool is_stopping() = 0;
    // The offset of the task's data window in the host's file.
    virtual std::uint64_t get_window_offset() = 0;
    // Tell the host's data-pipe sinks about a pipe.
    virtual void on_pipe_created(IDataPipe* pipe) = 0;
    virtual void on_pipe_closed(IDataPipe* pipe) = 0;
    virtual void set_kind(std::uint32_t kind) { _kind = kind; }
    virtual std::uint32_t get_kind() { return _kind; }
    // The kernel stops while the task is in the task list: the task stops
    // at once, on the kernel thread. True when the list then deletes it;
    // false when another owner (the host object of a download, the upload
    // manager) keeps it and deletes it later.
    virtual bool stop_for_kernel_stop() { return true; }

    // The host's origin record: stored whole, and from then on present.
    void set_origin_info(const std::string& version, std::uint32_t product_flag, const std::string& partner_id,
                         const std::string& extra);
    // False, with the outputs untouched, while no record was set.
    bool get_origin_info(std::string& version, std::uint32_t& product_flag, std::string& partner_id,
                         std::string& extra) const;

    // The six transfer counters that the pipes add to.
    transfer_stat& get_transfer_stat() { return _transfer_stat; }
    const transfer_stat& get_transfer_stat() const { return _transfer_stat; }

private:
    std::uint32_t _type_id = task_type_id;
    std::uint32_t _kind;
    bool _has_origin = false;
    std::string _origin_version;
    std::uint32_t _origin_product_flag = 0;
    std::string _origin_partner_id;
    std::string _origin_extra;
    transfer_stat _transfer_stat{};
};
