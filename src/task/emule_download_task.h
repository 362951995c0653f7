// emule_download_task: one eD2k file in the kernel: an ordinary download
// (kind 0), a resumed one (kind 1), or, made by the upload manager, an
// upload-only share of a completed file (kind 2).
//
// At each start it builds its components (download logic, p2sp and tracker
// logic, data manager, file information, speed limits and the bridge to the
// host's range dispatcher), enters the task list and runs until it is
// stopped, fails or completes. Host threads start and stop it, read copies
// of its statistics record and peer records, and set a few options; all
// other work runs on the kernel thread.
//
// Threads:
// - The task mutex guards the run status, the statistics record, the peer
//   snapshot, the identity strings, the report information, the copies of
//   the transfer counters, the file name, the speed-up options, the
//   remembered limiters, the host pipe sinks and the pointer to the task's
//   own message sink. Host threads hold it only to copy or set a value; the
//   kernel thread holds it for a whole statistics update.
// - The components are made, used and released on the kernel thread only;
//   host threads reach them through posted or sent calls.
// - A host call that posts to the task goes through the task's own sink,
//   which exists only while the task runs and is removed (its queued calls
//   cancelled) when the task stops, so no posted call reaches a deleted task.
//
// States: 10 stopped, 0 running, 11 complete, 12 failed. Run status: 0
// running (also while a start is on its way), 1 stopping, 2 stopped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "emule/emule_p2p_file.h"
#include "emule/output_ui.h"
#include "platform/host_api/speed_limiter.h"
#include "platform/host_api/task_object.h"
#include "platform/host_api/task_records.h"
#include "platform/win32/event.h"
#include "runtime/connect_info.h"
#include "runtime/mutex.h"
#include "runtime/resource_setting.h"
#include "runtime/speed_calculator.h"
#include "runtime/thread_delegate_call.h"
#include "runtime/timeout_handler.h"
#include "task/download_rate_meter.h"
#include "task/ed2k_file_link.h"
#include "task/emule_download_task_parts.h"
#include "task/emule_event_publisher.h"
#include "task/emule_source_list.h"
#include "task/emule_task.h"
#include "task/resource_info_ex.h"

class emule_download_task_listener;
class task_file_info;
class task_data_manager_link;

// Fills `out` (zeroed first) from one peer.
void fill_peer_info_record(const task_peer_view& peer, peer_info_record& out);

class emule_download_task : public emule_task,
                            public timeout_handler,
                            public emule_data_manager_listener,
                            public emule_p2p_file,
                            private resource_setting_owner {
public:
    // Timers.
    static constexpr std::uint32_t timer_update = 0;
    static constexpr std::uint32_t timer_activity = 1;
    static constexpr std::uint32_t update_period_ms = 1000;
    // The source counts are refreshed with the speeds; the identity strings
    // at most this often while the task runs.
    static constexpr std::uint32_t refresh_period_ms = 10000;
    // The download rate spans this many update periods.
    static constexpr std::size_t rate_window_periods = 16;
    // The piece size the task gives its range dispatcher.
    static constexpr std::uint32_t piece_size = 9728000;
    // The error codes of a start that failed before any data error (a data
    // error code, or the data manager's open result, is the code
    // otherwise). -1 is the host's mark of a duplicate file.
    // The file is a running task.
    static constexpr std::int32_t error_duplicate = task_error_duplicate;
    // The file name or a folder cannot be used (a name with a path
    // separator or "..", a folder that is no folder).
    static constexpr std::int32_t error_bad_location = task_error_bad_location;
    // The data manager's open failed without a file error code.
    static constexpr std::int32_t error_open_failed = task_error_open_failed;
    // The download logic did not start.
    static constexpr std::int32_t error_logic_start = task_error_logic_start;
    // Limiter kinds of set_speed_limiter: kind 1 for the primary limit, 0
    // for the secondary one.
    static constexpr std::uint32_t limiter_secondary = 0;
    static constexpr std::uint32_t limiter_primary = 1;
    // Run status.
    static constexpr std::uint32_t run_running = 0;
    static constexpr std::uint32_t run_stopping = 1;
    static constexpr std::uint32_t run_stopped = 2;

    // `factory` null uses the standard one; it must outlive the task.
    emule_download_task(const ed2k_file_link& link, const std::string& save_folder, const std::string& file_name,
                        const std::string& cfg_folder, std::uint32_t kind, emule_download_task_listener* listener,
                        download_task_factory* factory = nullptr);
    // Stops the task (waiting for it on a host thread), then raises
    // on_task_removed.
    ~emule_download_task() override;

    // --- emule_task ---
    // Posts the start to the kernel thread.
    void start() override;
    void stop_and_wait() override;
    void request_stop() override;
    manual_reset_event* get_stop_event() override { return &_stop_event; }
    resource_info_ex* get_resource_info() override { return &_resource_info; }
    // The task's own host message object (user-visible messages).
    connect_info* get_connect_info() override { return &_connect_info; }
    void set_resource_entry(int index, const resource_setting_entry& entry) override;
    // Refused for an index outside the three-entry tuning arrays.
    void set_resource_tuning(int index, std::int32_t value_a, std::int32_t value_b) override;
    bool is_kind_supported(std::uint32_t kind) override { return kind == 0 || kind == 1; }
    // Posts the mode change to the task's own sink (nothing while the task
    // does not run).
    void set_acceleration_mode(std::uint32_t mode) override;
    std::uint32_t get_state() override;
    // Also copies the state into the statistics record; for state 11 the
    // statistics are refreshed.
    void set_state(std::uint32_t state) override;
    const ed2k_file_link* get_ed2k_link() override { return &_link; }
    task_file_info* get_file_info() override { return _file_info_ptr; }
    // Any thread: the link of the file information as last published by the
    // kernel thread, or the task's own link before the first start.
    void get_file_link(ed2k_file_link& out) override;
    emule_source_list* get_source_list() override { return &_source_list; }
    emule_data_manager* get_data_manager() override { return _data_manager_ptr; }
    emule_event_publisher* get_event_publisher() override { return &_publisher; }
    download_speed_limit* get_speed_limit() override { return _speed_limit_ptr; }
    download_speed_limit* get_priority_speed_limit() override { return _priority_speed_limit_ptr; }
    dispatcher_bridge* get_dispatcher_bridge() override { return _bridge_ptr; }
    bool is_stopping() override { return get_run_status() == run_stopping; }
    std::uint64_t get_window_offset() override { return 0; }
    void on_pipe_created(IDataPipe* pipe) override;
    void on_pipe_closed(IDataPipe* pipe) override;
    // The kernel's stop: the task stops at once and stays with its owner
    // (the host object or the upload manager), which deletes it.
    bool stop_for_kernel_stop() override;

    // --- host threads ---
    std::uint32_t get_run_status();
    // Empty before the first start.
    std::string get_file_name();
    std::int32_t get_error_code();
    // Index 0 to 2; others are ignored.
    void set_speedup_option(std::uint32_t index, bool value);
    bool get_speedup_option(std::uint32_t index);
    bool set_speedup_param(const std::string& param);
    bool get_speedup_param(std::string& out);
    void set_speed_limiter(std::uint32_t kind, ISpeedLimiter* limiter);
    // Renames the file on the kernel thread; false when it cannot.
    bool rename_file(const std::string& new_name);
    void add_pipe_sink(ITaskPipeSink* sink);
    void remove_pipe_sink(ITaskPipeSink* sink);

    // Statistics, copied under the task mutex.
    void get_statistics(task_statistics& out);
    void get_id_strings(std::string& hash, std::string& cid, std::string& bcid_list, std::string& aich_root,
                        std::string& bcid_digest);
    void set_report_info(const std::string& first, const std::string& second, std::int32_t value);
    void get_report_info(std::string& first, std::string& second, std::int32_t& value);
    // The snapshot of the previous refresh; asks for a new one.
    std::vector<peer_info_record> get_peer_info_list();
    // The task's own transfer counters and those of its host sub tasks, as
    // of the last update.
    void get_transfer_stats(transfer_stat& own, transfer_stat& p2sp, transfer_stat& bt);
    static void add_transfer_stat(transfer_stat& target, const transfer_stat& source);

    // --- kernel thread ---
    void start_now();
    // Kernel thread: copies the file information's link for host threads.
    void publish_file_link();
    // `no_share`: a complete task is not handed to the upload manager.
    void stop_now(bool no_share);
    void on_sub_task_added(ISubTask* sub_task);
    void on_sub_task_removed(ISubTask* sub_task);
    // The task's own sink; null while it does not run.
    thread_delegate_call* get_own_sink() const { return _own_sink_ptr; }
    download_task_p2sp_logic* get_p2sp_logic() const { return _p2sp_logic_ptr; }
    std::uint32_t get_acceleration_mode() const { return _acceleration_mode; }

    // --- emule_p2p_file: the file as the task's peers name it (kernel
    // thread) ---
    const kademlia_uint128& get_file_hash() const override { return _link.get_file_hash(); }
    std::uint64_t get_file_size() const override { return _link.get_file_size(); }
    std::string get_file_name() const override;
    // Empty for a complete file.
    void get_part_status(std::vector<bool>& parts) const override;
    bool is_hash_set_complete() const override;
    // The number of part hashes (0 for a file of one part).
    std::uint32_t get_part_count() const override;
    bool get_part_hash(std::uint32_t part, kademlia_uint128& hash) const override;
    void set_part_hashes(const std::vector<kademlia_uint128>& hashes) override;
    std::uint32_t get_source_count() const override { return static_cast<std::uint32_t>(_source_list.size()); }
    bool is_complete() const override;
    bool get_aich_root(aich_hash& root) const override;
    // The peers past the upload request (state above 1).
    void get_exchange_sources(std::vector<source_list_entry>& sources) const override;
    emule_p2p_tcp_handler* find_source_handler(const kademlia_uint128& user_hash) override;

    // timeout_handler
    void on_timer(std::uint32_t timer_id) override;
    // emule_data_manager_listener
    void on_file_ready() override;
    void on_closed() override;
    void on_error(std::uint32_t code) override;
    void on_file_name_changed(const std::string& folder, const std::string& name) override;

private:
    // resource_setting_owner
    void lock() override { _mutex.lock(); }
    void unlock() override { _mutex.unlock(); }

    void create_components();
    void release_components();
    void unregister_listeners();
    void finish();
    // The stop on the kernel thread, completed at once without waiting for
    // the data manager's close.
    void stop_in_place();
    void change_mode(std::uint32_t mode);
    void notify_task_monitor(std::uint32_t mode, bool entering);
    // Runs the rename on the kernel thread: 0 done, -1 refused.
    std::int32_t rename_now(std::string new_name);
    void take_speedup_param(std::string param);
    void refresh_peer_snapshot();
    void update_speeds();
    void refresh_statistics();
    // The source counts of the record: each update period, and as a step of
    // refresh_statistics.
    void refresh_source_counts();
    void report_activity();
    // Copies the file information's paths and name into the record and the
    // name copy (under the mutex).
    void copy_location();
    void set_own_sink(thread_delegate_call* sink);

    // Identity.
    const ed2k_file_link _link;
    const std::string _save_folder;
    const std::string _file_name;
    const std::string _cfg_folder;
    emule_download_task_listener* const _listener;
    download_task_factory& _factory;

    // Kernel thread.
    std::uint32_t _state = state_stopped;
    std::int32_t _error_code = 0;
    bool _closed = true;
    // stop_now has run for this run and the finish is outstanding.
    bool _stop_started = false;
    // The stop completes in place: on_closed posts no finish.
    bool _stopping_in_place = false;
    // A data manager of this task was opened before: a later start resumes.
    bool _opened_before = false;
    std::uint32_t _acceleration_mode = 0;
    bool _mode_changing = false;
    task_file_info* _file_info_ptr = nullptr;
    task_data_manager_link* _file_data_link_ptr = nullptr;
    emule_data_manager* _data_manager_ptr = nullptr;
    download_task_logic* _download_logic_ptr = nullptr;
    download_task_p2sp_logic* _p2sp_logic_ptr = nullptr;
    download_task_tracker_logic* _tracker_logic_ptr = nullptr;
    dispatcher_bridge* _bridge_ptr = nullptr;
    download_speed_limit* _speed_limit_ptr = nullptr;
    download_speed_limit* _priority_speed_limit_ptr = nullptr;
    download_task_peers* _peers_ptr = nullptr;
    // Fans the peer events of the task's peers out to its listeners.
    emule_event_publisher _publisher;
    // The task's peers; it owns them.
    emule_source_list _source_list;
    // Kernel thread.
    download_rate_meter _download_rate{rate_window_periods};
    speed_calculator _upload_meter{10, 1000};
    std::uint32_t _last_refresh_tick = 0;
    std::uint64_t _activity_start_bytes = 0;
    std::uint64_t _largest_p2sp_downloaded = 0;
    std::uint64_t _largest_p2sp_uploaded = 0;
    std::uint64_t _largest_bt_downloaded = 0;
    std::uint64_t _largest_bt_uploaded = 0;

    // The task's messages to the user (asks the host for its object), and
    // the debug listener that shows peer and data events there, made at a
    // start while show_peer_id is on.
    connect_info _connect_info;
    std::unique_ptr<output_ui> _output_ui_ptr;

    // Host threads and kernel thread, under _mutex.
    mutex _mutex;
    // The file information's link for host threads (guarded by _mutex).
    ed2k_file_link _published_link;
    bool _link_published = false;
    // The host-visible resources of the task (guarded by _mutex).
    resource_info_ex _resource_info{&_mutex};
    std::uint32_t _run_status = run_running;
    manual_reset_event _stop_event{false};
    thread_delegate_call* _own_sink_ptr = nullptr;
    // Lives as long as the task: the finish posted from on_closed never
    // reaches a deleted task.
    thread_delegate_call _finish_sink;
    // Runs the rename on the kernel thread for a host thread.
    thread_delegate_call_with_return _return_sink;
    std::string _file_name_copy;
    task_statistics _statistics{};
    std::vector<peer_info_record> _peer_snapshot;
    bool _snapshot_refresh_posted = false;
    std::string _id_hash, _id_cid, _id_aich, _id_bcid_list, _id_bcid_digest;
    std::string _report_first, _report_second;
    std::int32_t _report_value = 0;
    transfer_stat _own_stat_copy{};
    transfer_stat _p2sp_stat{};
    transfer_stat _bt_stat{};
    bool _speedup_options[3] = {true, true, true};
    std::string _speedup_param;
    std::map<std::uint32_t, ISpeedLimiter*> _limiters;
    std::vector<ITaskPipeSink*> _pipe_sinks;
    resource_setting _resource_setting;
    // The tuning arrays set by the host: value A and value B by kind index.
    std::int32_t _tuning_a[3] = {};
    std::int32_t _tuning_b[3] = {};
};
