// The components that a download task builds at each start, seen through the
// narrow faces the task uses, and the factory that makes them. The download
// logic, the p2sp logic, the tracker logic and the source list each fill one
// face; until a component exists its factory answers null and the task skips
// that step. Tests give the task a factory of fakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_api/dispatcher_objects.h"
#include "platform/host_api/task_records.h"

class dispatcher_bridge;
class emule_data_manager;
class emule_download_task;
class emule_source_list;

// What the task asks of its download logic (sources, peers, the data and
// the dispatcher faces of the file).
class download_task_logic {
public:
    virtual ~download_task_logic() = default;
    // Starts on the task's data; false when the logic refuses. `bridge` is
    // null for an upload-only task.
    virtual bool start(emule_download_task* task, dispatcher_bridge* bridge) = 0;
    virtual void stop() = 0;
    // The file is complete: only serving remains.
    virtual void enter_sharing_mode() = 0;
    // The four objects through which the range dispatcher reads the task,
    // each referenced for the caller; false (all null) when it has none.
    virtual bool get_dispatcher_objects(IErrorCorrect** error_correct, IPriorityRangesGetter** priority_ranges,
                                        IUndownloadRangesGetter** undownload_ranges,
                                        ITaskInfoForDispatcher** task_info) = 0;
};

// What the host's p2sp and BitTorrent sub tasks of a task report, as the
// p2sp logic reads them for the task's statistics.
struct sub_task_figures {
    bool has_p2sp = false;
    transfer_stat p2sp_stat{};
    // The first count of the sub task's source query.
    std::uint32_t p2sp_sources = 0;
    // From its statistics record: active sources, downloaded and uploaded.
    std::uint32_t p2sp_active = 0;
    std::uint64_t p2sp_downloaded = 0;
    std::uint64_t p2sp_uploaded = 0;
    // For the activity report: its resource count and received bytes.
    std::uint32_t p2sp_resources = 0;
    std::uint64_t p2sp_received = 0;

    bool has_bt = false;
    transfer_stat bt_stat{};
    std::uint64_t bt_downloaded = 0;
    std::uint64_t bt_uploaded = 0;
    // Its resources in state 2 (transferring).
    std::uint32_t bt_transferring = 0;
};

// What the task asks of its p2sp logic (hub queries and the host's sub
// tasks).
class download_task_p2sp_logic {
public:
    virtual ~download_task_p2sp_logic() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The host's speed-up parameter, on the kernel thread.
    virtual void set_speedup_param(const std::string& param) = 0;
    // True when the hub query succeeded.
    virtual bool is_hub_query_done() = 0;
    virtual void get_sub_task_figures(sub_task_figures& out) = 0;
};

// What the task asks of its tracker logic.
class download_task_tracker_logic {
public:
    virtual ~download_task_tracker_logic() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// One peer of the task's source list, as the statistics and the peer
// records read it.
struct task_peer_view {
    bool has_download_pipe = false;
    bool has_upload_pipe = false;
    // The peer's state (0 idle, 2 connected, 3 transferring, ...).
    std::uint32_t state = 0;
    // The download pipe's share of the file the peer holds (0-100).
    std::uint32_t percent = 0;
    std::uint32_t client_id = 0;
    std::string nick_name;
    // IPv4 in network byte order.
    std::uint32_t ip = 0;
    std::uint16_t tcp_port = 0;
    std::uint32_t source_type = 0;
    std::uint64_t received_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    // 0 without a socket.
    std::uint32_t connect_tick = 0;
    std::uint32_t download_speed = 0;
    std::uint32_t upload_speed = 0;
    std::uint16_t remote_queue_rank = 0;
    std::string mod_text;
    std::uint32_t emule_version = 0;
};

// The task's source list, as the statistics read it.
class download_task_peers {
public:
    virtual ~download_task_peers() = default;
    virtual std::size_t get_peer_count() = 0;
    // Every peer, in the list's order.
    virtual void get_peers(std::vector<task_peer_view>& out) = 0;
    // Deletes every peer (the task stops).
    virtual void clear() = 0;
};

// The one-shot link activity report of a download ("trouble_link_stat").
struct link_activity_report {
    std::uint8_t file_hash[16] = {};
    std::uint64_t file_size = 0;
    std::uint32_t link_property = 0;
    std::uint32_t peer_property = 0;
    std::uint32_t eval_period_ms = 0;
    std::uint32_t sources = 0;
    std::uint32_t p2sp_sources = 0;
    std::uint64_t received_bytes = 0;
    std::uint64_t p2sp_received_bytes = 0;
};

// Makes a task's components. The task owns what it gets and deletes it.
class download_task_factory {
public:
    virtual ~download_task_factory() = default;
    // The data manager of the file (the temporary data file and its
    // configuration file).
    virtual emule_data_manager* create_data_manager();
    virtual download_task_logic* create_download_logic() { return nullptr; }
    virtual download_task_p2sp_logic* create_p2sp_logic() { return nullptr; }
    virtual download_task_tracker_logic* create_tracker_logic() { return nullptr; }
    // The statistics' view of the task's source list, made with the task.
    virtual download_task_peers* create_peers(emule_source_list* list) {
        (void)list;
        return nullptr;
    }
    // The bridge that registers the logic's dispatcher objects with the
    // host's range dispatcher service; null without a logic or a service.
    virtual dispatcher_bridge* create_dispatcher_bridge(download_task_logic* logic);
    // Sends the activity report to the statistics server.
    virtual void send_activity_report(const link_activity_report& report) { (void)report; }
    // The local client id (below 0x1000000 is a low id).
    virtual std::uint32_t get_local_client_id();

    // The factory that tasks use unless they are given one: the eMule
    // download logic and the source list view over the kernel's peers.
    static download_task_factory& standard();
};
