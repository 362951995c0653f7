/*
 * Carries one file transfer through its life: a request from a host thread is posted to the kernel
 * thread, which builds the components, opens the file, runs the timers and later takes everything
 * down again. Data reaches the disk through the data manager, whose events come back here and
 * change the task's state. Host threads read copies (statistics, names, link, peer snapshot) that
 * the kernel thread refreshes under the task mutex. The run status and the stop event tell when a
 * stop has ended, and the task may be deleted only after that. A stopped task can be started
 * again, with new components.
 */
#include "task/emule_download_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "emule/emule.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_data_manager/emule_data_manager_imp.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_peer.h"
#include "platform/host_api/plugin_host.h"
#include "platform/host_api/task_monitor.h"
#include "platform/win32/clock.h"
#include "plugin/qv_interface_manager.h"
#include "runtime/file_utility.h"
#include "runtime/kernel_sink.h"
#include "runtime/kernel_thread.h"
#include "runtime/record_text.h"
#include "runtime/setting_accessors.h"
#include "task/dispatcher_bridge.h"
#include "task/download_speed_limit.h"
#include "task/emule_download_logic_standard.h"
#include "task/emule_download_task_listener.h"
#include "task/emule_task_list.h"
#include "task/emule_upload_logic.h"
#include "task/emule_upload_manager.h"
#include "task/task_file_info.h"

// The file information's face of the task's data manager.
class task_data_manager_link final : public task_file_data_manager {
public:
    // Both members point at the same data manager, seen through two of its bases, and the link
    // does not own it. release_components deletes the data manager before the link, so a
    // destructor added here must not use these pointers.
    explicit task_data_manager_link(emule_data_manager* data_manager) : _hashes(data_manager), _ranges(data_manager) {}

    void set_aich_root(const std::uint8_t* root) override {
        _hashes->set_aich_root(std::string(reinterpret_cast<const char*>(root), aich_hash::size));
    }
    bool is_range_verified(std::uint64_t start, std::uint64_t end) override {
        return _ranges->is_range_verified(start, end);
    }
    bool get_part_hash(std::uint32_t index, kademlia_uint128& hash) override {
        std::string bytes;
        // The hash is built from a bare pointer, so the length has to be checked first. On a
        // missing or wrongly sized hash the caller's value stays as it was.
        if (!_hashes->get_part_hash(index, bytes) || bytes.size() != kademlia_uint128::size) return false;
        hash = kademlia_uint128(reinterpret_cast<const std::uint8_t*>(bytes.data()));
        return true;
    }
    void set_part_hash(std::uint32_t index, const kademlia_uint128& hash) override {
        _hashes->set_part_hash(index, std::string(reinterpret_cast<const char*>(hash.data()), hash.size));
    }
    bool is_hash_set_complete() override { return _hashes->is_hash_set_complete(); }

private:
    data_manager_hashes* _hashes;
    data_manager_ranges* _ranges;
};

namespace {

// The length is passed explicitly because a hash may contain zero bytes, which would cut the
// string short.
std::string raw_hash(const kademlia_uint128& hash) {
    return std::string(reinterpret_cast<const char*>(hash.data()), kademlia_uint128::size);
}

// A root of zeros counts as absent: start_now does not pass it on.
bool is_zero(const aich_hash& hash) {
    return std::all_of(hash.data(), hash.data() + aich_hash::size, [](std::uint8_t b) { return b == 0; });
}

std::string dotted(std::uint32_t ip) {
    // The address is in network byte order: its first byte is the first
    // number.
    std::uint8_t b[4];
    // Copying the bytes keeps their memory order, so no swap is needed on any host. The longest
    // text has 15 characters and fits the buffer with its terminator.
    std::memcpy(b, &ip, 4);
    char text[20];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Saturates instead of wrapping: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
std::uint32_t clamp32(std::uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

}  // namespace

// Turns the kernel's view of a peer into the fixed-size record for the host. The record is zeroed
// first because refresh_peer_snapshot reuses records, and the text of an earlier peer must not
// remain behind a shorter one.
void fill_peer_info_record(const task_peer_view& peer, peer_info_record& out) {
    std::memset(&out, 0, sizeof(out));
    out.client_id = peer.client_id;
    copy_record_text(out.nick_name, sizeof(out.nick_name), peer.nick_name);
    copy_record_text(out.address, sizeof(out.address), dotted(peer.ip));
    out.tcp_port = peer.tcp_port;
    out.source_type = peer.source_type;
    out.percent = peer.has_download_pipe ? peer.percent : 0;
    out.received_bytes = peer.received_bytes;
    out.uploaded_bytes = peer.uploaded_bytes;
    out.connect_tick = peer.connect_tick;
    out.download_speed = peer.download_speed;
    out.upload_speed = peer.upload_speed;
    // A peer that is being uploaded to is shown in state 3 whatever its download state is. This
    // affects the record alone; refresh_source_counts reads the peer's own state.
    out.state = peer.upload_speed != 0 ? 3 : peer.state;
    out.remote_queue_rank = peer.remote_queue_rank;
    // Without a mod text the version number stands in as the client's name, so version 60 is shown
    // as "60".
    const std::string name =
        peer.mod_text.empty() ? std::to_string(static_cast<int>(peer.emule_version)) : peer.mod_text;
    copy_record_text(out.client_name, sizeof(out.client_name), name);
}

// ---------------------------------------------------------------------------
// The standard factory

emule_data_manager* download_task_factory::create_data_manager() { return new emule_data_manager_imp(); }

// Registers the logic's dispatcher objects and returns the bridge that keeps the registration.
// Null means that there is no logic or that it offers no objects; the task then runs without a
// bridge, and its users test for that.
dispatcher_bridge* download_task_factory::create_dispatcher_bridge(download_task_logic* logic) {
    if (logic == nullptr) return nullptr;
    IErrorCorrect* error_correct = nullptr;
    IPriorityRangesGetter* priority_ranges = nullptr;
    IUndownloadRangesGetter* undownload_ranges = nullptr;
    ITaskInfoForDispatcher* task_info = nullptr;
    if (!logic->get_dispatcher_objects(&error_correct, &priority_ranges, &undownload_ranges, &task_info))
        return nullptr;
    dispatcher_bridge* bridge =
        dispatcher_bridge::register_task(error_correct, priority_ranges, undownload_ranges, task_info);
    // The logic handed out these references for this call, so they are given back once the
    // registration is made. Each may be null even when the logic reported success.
    if (error_correct != nullptr) error_correct->Release();
    if (priority_ranges != nullptr) priority_ranges->Release();
    if (undownload_ranges != nullptr) undownload_ranges->Release();
    if (task_info != nullptr) task_info->Release();
    return bridge;
}

// Gives 0 while there is no kernel or no local peer, so a caller cannot tell that case from a real
// id of 0.
std::uint32_t download_task_factory::get_local_client_id() {
    emule* kernel = emule::existing();
    if (kernel == nullptr || kernel->get_local_peer() == nullptr) return 0;
    return kernel->get_local_peer()->get_client_id();
}

namespace {

// Adds the logic and the peers to what the base class already creates. A test or another host can
// pass its own factory to the task's constructor instead.
class standard_download_task_factory final : public download_task_factory {
public:
    download_task_logic* create_download_logic() override { return new standard_download_logic(); }
    download_task_peers* create_peers(emule_source_list* list) override { return new source_list_peers(list); }
};

}  // namespace

download_task_factory& download_task_factory::standard() {
    // Built at the first call and shared by the tasks that were given no factory. The language
    // makes this first construction thread-safe.
    static standard_download_task_factory factory;
    return factory;
}

// ---------------------------------------------------------------------------
// Construction and destruction

emule_download_task::emule_download_task(const ed2k_file_link& link, const std::string& save_folder,
                                         const std::string& file_name, const std::string& cfg_folder,
                                         std::uint32_t kind, emule_download_task_listener* listener,
                                         download_task_factory* factory)
    : emule_task(kind),
      _link(link),
      _save_folder(save_folder),
      _file_name(file_name),
      _cfg_folder(cfg_folder),
      _listener(listener),
      _factory(factory != nullptr ? *factory : download_task_factory::standard()),
      _resource_setting(this) {
    // The statistics are filled here so that a host can read size, hash and state before the first
    // start.
    _statistics.file_size = link.get_file_size();
    std::memcpy(_statistics.file_hash, link.get_file_hash().data(), sizeof(_statistics.file_hash));
    // Kinds other than kind_download count as ready from the beginning; a download becomes ready
    // through on_file_ready.
    _statistics.data_ready = kind != kind_download ? 1 : 0;
    _statistics.state = state_stopped;
    _id_hash = raw_hash(link.get_file_hash());
    // The peers object works on the task's own source list, so the destructor deletes it before
    // that list is cleared.
    _peers_ptr = _factory.create_peers(&_source_list);
}

// The stop comes first: once it has ended, the kernel thread no longer works on the task and the
// members can go. If the finish has already released the components, the second release finds null
// pointers and does nothing.
emule_download_task::~emule_download_task() {
    stop_and_wait();
    if (_listener != nullptr) _listener->on_task_removed(this);
    release_components();
    delete _peers_ptr;
    _peers_ptr = nullptr;
    _source_list.clear();
    scoped_lock guard(_mutex);
    // Gives back the reference that set_speed_limiter took. The speed limits made from these
    // limiters were deleted just before by release_components.
    for (auto& [kind, limiter] : _limiters) limiter->Release();
    _limiters.clear();
}

// ---------------------------------------------------------------------------
// Start

void emule_download_task::start() {
    // Remembers whether this very call left the stopped status. If the task was already running
    // and the post fails, the status of the earlier start must not be undone.
    bool was_stopped = false;
    {
        scoped_lock guard(_mutex);
        // A start on its way counts as running until its stop, so that a
        // stop_and_wait (and the destruction after it) waits for the posted
        // start instead of letting it reach a deleted task.
        if (_run_status == run_stopped) {
            was_stopped = true;
            _run_status = run_running;
            // The event is reset in the same locked section as the status. A stop that sees
            // run_running can therefore not find the event still set from the previous stop.
            _stop_event.reset();
        }
    }
    if (post_kernel_call(this, &emule_download_task::start_now)) return;
    // The post failed, so no start will come: the status goes back and the event is set, which
    // frees a thread that began to wait in between.
    if (was_stopped) {
        scoped_lock guard(_mutex);
        _run_status = run_stopped;
        _stop_event.set();
    }
}

void emule_download_task::start_now() {
    // Looks at _state and not at the run status, because start() has already set that to running
    // for the very first start.
    if (_state == state_running || _state == state_complete) return;

    emule_task* holder = emule_task_list::instance()->find_task(_link.get_file_hash());
    // The task list holds one task for a file hash. Another holder makes this start fail before
    // components exist, so only the run status and the event have to be put back.
    if (holder != nullptr && holder != this) {
        _error_code = error_duplicate;
        set_state(state_failed);
        scoped_lock guard(_mutex);
        _run_status = run_stopped;
        _stop_event.set();
        return;
    }

    create_components();
    set_state(state_running);
    {
        // Set again although start() did so: a start requested during a stop leaves run_stopping
        // alone, and the finish of that stop may have set run_stopped since.
        scoped_lock guard(_mutex);
        _run_status = run_running;
        _stop_event.reset();
    }
    _error_code = 0;
    _stop_started = false;

    // Stays -1 if the open is not reached, which after a good location and an existing data
    // manager means that the list refused the task.
    int result = -1;
    bool logic_started = false;
    const std::string name = _file_name.empty() ? _link.get_file_name() : _file_name;
    bool located = false;
    {
        scoped_lock guard(_mutex);
        located = _file_info_ptr != nullptr && _file_info_ptr->set_location(_save_folder, _cfg_folder, name);
    }
    // The order of the tests matters: the task enters the list only when it has a location and a
    // data manager.
    if (located && _data_manager_ptr != nullptr && emule_task_list::instance()->add_task(this)) {
        copy_location();
        // Registered before the open, so that events raised while the file is being opened reach
        // the task.
        _data_manager_ptr->add_listener(this);
        if (_bridge_ptr != nullptr) _bridge_ptr->set_piece_size(piece_size);

        // A download of this task that ran before and saved its
        // configuration resumes: opening it as new would delete its
        // progress.
        const std::string cfg_path = _file_info_ptr->get_cfg_path();
        int mode = emule_data_manager::mode_new;
        // An upload opens a finished file, and kind 1 resumes. Other kinds open as new the first
        // time, even if a state file lies in the folder; after a successful open, a stop and a new
        // start resume if that file still exists.
        if (get_kind() == kind_upload)
            mode = emule_data_manager::mode_finished;
        else if (get_kind() == 1 || (_opened_before && is_file_exist(cfg_path)))
            mode = emule_data_manager::mode_resume;
        result =
            _data_manager_ptr->open(_file_info_ptr->get_full_path(), _file_info_ptr->get_temp_path(true), cfg_path,
                                    _file_info_ptr->get_file_size(), raw_hash(_file_info_ptr->get_file_hash()), mode);
        // Mapped to a code of its own, since a result of -1 already means that the task was not
        // added to the list.
        if (result == -1) result = error_open_failed;
        if (result == 0) {
            // Set only after a successful open: a first open that failed is tried again as new.
            _opened_before = true;
            // The rate starts from the bytes already on disk. After a resume at 500 MB the first
            // sample then measures what has arrived since, not a jump of 500 MB.
            _download_rate.restart(kp_clock::now_ms(), _data_manager_ptr->get_downloaded_bytes());
            // The part hashes go in before the link is published, because the published link is
            // built from the file information.
            _file_info_ptr->set_part_hashes(_link.get_part_hashes());
            publish_file_link();
            if (!is_zero(_link.get_aich_hash()))
                _data_manager_ptr->set_aich_root(
                    std::string(reinterpret_cast<const char*>(_link.get_aich_hash().data()), aich_hash::size));
            // A factory may supply no logic; the start then counts as done. The logic receives the
            // bridge but does not own it, as the task deletes it.
            logic_started = _download_logic_ptr == nullptr || _download_logic_ptr->start(this, _bridge_ptr);
        }
    }

    if (result == 0 && logic_started) {
        set_timer(timer_update, update_period_ms, true);
        const bool complete = _data_manager_ptr->is_complete();
        // An upload has nothing to fetch, so it enters state_complete at once and its logic goes
        // straight to sharing.
        if (get_kind() == kind_upload) {
            set_state(state_complete);
            _file_info_ptr->set_upload_class(2);
            if (_download_logic_ptr != nullptr) _download_logic_ptr->enter_sharing_mode();
        } else if (!complete && is_p2sp_enable() && _p2sp_logic_ptr != nullptr) {
            _p2sp_logic_ptr->start();
        }
        if (_tracker_logic_ptr != nullptr) _tracker_logic_ptr->start();
        if (emule_upload_logic* upload = singleton2<emule_upload_logic>::instance()) _publisher.add_listener(upload);
        if (is_show_peer_id()) {
            // The object is kept when the task stops, so a restart registers the same one again
            // instead of making another.
            if (!_output_ui_ptr) _output_ui_ptr = std::make_unique<output_ui>(&_connect_info, true);
            _publisher.add_listener(_output_ui_ptr.get());
            _data_manager_ptr->add_listener(_output_ui_ptr.get());
        }
        if (_listener != nullptr) _listener->on_task_started(this);
        if (!complete && is_tlink_eval_enable()) {
            // The count at the start is the base that report_activity subtracts, so that bytes
            // from an earlier run are not credited to this one.
            _activity_start_bytes = _data_manager_ptr->get_downloaded_bytes();
            set_timer(timer_activity, static_cast<std::uint32_t>(std::max(get_elink_eval_period(), 1)), false);
        }
        // The data manager starts last, when the listeners and the logics that will get its events
        // are in place.
        _data_manager_ptr->start();
        return;
    }

    // The start failed: everything registered above is undone.
    if (_data_manager_ptr != nullptr) _data_manager_ptr->remove_listener(this);
    unregister_listeners();
    if (emule_task_list* list = emule_task_list::existing()) list->remove_task(this);
    // The codes are chosen in this order because a good open followed by a failed logic leaves the
    // result at 0, which would otherwise be stored as the error code and read as success.
    if (!located || _data_manager_ptr == nullptr)
        _error_code = error_bad_location;
    else if (result == 0 && !logic_started)
        _error_code = error_logic_start;
    else
        _error_code = result;  // -1 here: the file is a running task
    set_state(state_failed);
    release_components();
    // Comes after the release, since a thread in stop_and_wait may delete the task as soon as this
    // lock is free.
    scoped_lock guard(_mutex);
    _run_status = run_stopped;
    _stop_event.set();
}

// Builds a fresh set for one run, after releasing what an earlier run left. Later parts use
// earlier ones: the link needs the data manager, the file information needs the link and the
// bridge needs the download logic. An upload gets no p2sp logic, tracker logic or bridge.
void emule_download_task::create_components() {
    release_components();
    _download_logic_ptr = _factory.create_download_logic();
    if (get_kind() != kind_upload) {
        _p2sp_logic_ptr = _factory.create_p2sp_logic();
        _tracker_logic_ptr = _factory.create_tracker_logic();
    }
    _data_manager_ptr = _factory.create_data_manager();
    if (_data_manager_ptr != nullptr) _file_data_link_ptr = new task_data_manager_link(_data_manager_ptr);
    {
        scoped_lock guard(_mutex);
        _file_info_ptr = new task_file_info(_link, _cfg_folder, _file_data_link_ptr);
        // The paths of an earlier run are cleared, so a start that fails before copy_location
        // shows none.
        std::memset(_statistics.file_path, 0, sizeof(_statistics.file_path));
        std::memset(_statistics.temp_file_path, 0, sizeof(_statistics.temp_file_path));
    }
    set_own_sink(new thread_delegate_call());

    ISpeedLimiter* primary = nullptr;
    ISpeedLimiter* secondary = nullptr;
    {
        // The pointers are used after the lock is released. That works because entries of
        // _limiters are added but not removed until the destructor, so their references last.
        scoped_lock guard(_mutex);
        if (auto at = _limiters.find(limiter_primary); at != _limiters.end()) primary = at->second;
        if (auto at = _limiters.find(limiter_secondary); at != _limiters.end()) secondary = at->second;
    }
    // Made even without a limiter, so that a later mode change has something to attach one to. The
    // priority limit exists only if a secondary limiter was set before the start.
    _speed_limit_ptr = new download_speed_limit(primary);
    if (secondary != nullptr) _priority_speed_limit_ptr = new download_speed_limit(secondary);

    if (get_kind() != kind_upload) _bridge_ptr = _factory.create_dispatcher_bridge(_download_logic_ptr);

    std::string param;
    {
        scoped_lock guard(_mutex);
        // Read after the sink was made. A parameter set earlier is picked up here, and one set
        // later is posted through the sink, so none is lost; one set in between may simply be
        // applied twice.
        param = _speedup_param;
    }
    if (!param.empty() && _p2sp_logic_ptr != nullptr) _p2sp_logic_ptr->set_speedup_param(param);
}

// Runs before a start, after a failed one, in the finish and in the destructor. It leaves null in
// each pointer, so running it again has no effect. The sink goes first, which cancels posted calls
// that would use the components.
void emule_download_task::release_components() {
    set_own_sink(nullptr);
    // The bridge goes first: the range dispatcher holds the download
    // logic's dispatcher objects until the registration ends, and must not
    // keep them past the logic.
    delete _bridge_ptr;
    _bridge_ptr = nullptr;
    delete _download_logic_ptr;
    _download_logic_ptr = nullptr;
    delete _p2sp_logic_ptr;
    _p2sp_logic_ptr = nullptr;
    delete _tracker_logic_ptr;
    _tracker_logic_ptr = nullptr;
    delete _data_manager_ptr;
    _data_manager_ptr = nullptr;
    {
        // The file information is deleted under the mutex because copy_location tests and reads
        // the pointer under it. The link it was given goes afterwards, so the file information
        // does not outlive it.
        scoped_lock guard(_mutex);
        delete _file_info_ptr;
        _file_info_ptr = nullptr;
    }
    delete _file_data_link_ptr;
    _file_data_link_ptr = nullptr;
    delete _speed_limit_ptr;
    _speed_limit_ptr = nullptr;
    delete _priority_speed_limit_ptr;
    _priority_speed_limit_ptr = nullptr;
}

// Swaps the sink under the mutex, so a host thread that tests the pointer and posts under the same
// lock cannot meet a deleted one. The old sink is deleted after the lock is released.
void emule_download_task::set_own_sink(thread_delegate_call* sink) {
    thread_delegate_call* old = nullptr;
    {
        scoped_lock guard(_mutex);
        old = _own_sink_ptr;
        _own_sink_ptr = sink;
        // A refresh queued in the old sink will not run and so cannot clear this flag itself. Left
        // set, it would keep get_peer_info_list from ever asking for a new snapshot.
        _snapshot_refresh_posted = false;
    }
    // Its queued calls are cancelled, never run.
    delete old;
}

// The listeners of the server, the Kad node and the task's peer events are
// registered by the components that exist; the data manager's are removed
// by the caller.
void emule_download_task::unregister_listeners() {
    // Tests the object and not is_show_peer_id(), whose setting may have changed since the start.
    if (!_output_ui_ptr) return;
    _publisher.remove_listener(_output_ui_ptr.get());
    if (_data_manager_ptr != nullptr) _data_manager_ptr->remove_listener(_output_ui_ptr.get());
}

// ---------------------------------------------------------------------------
// Stop

void emule_download_task::request_stop() {
    scoped_lock guard(_mutex);
    // Only the first request for a running task posts a stop; later ones rely on that one.
    if (_run_status != run_running) return;
    _run_status = run_stopping;
    _stop_event.reset();
    // The argument false lets a completed download pass to the upload manager. The post is made
    // under the mutex, so the new status and the posted stop appear together to other threads.
    if (!post_kernel_call(this, &emule_download_task::stop_now, false)) {
        // No kernel runs to stop the task: the kernel's own stop has stopped
        // every task that ran.
        _run_status = run_stopped;
        _stop_event.set();
    }
}

void emule_download_task::stop_and_wait() {
    // The finish holds the mutex from setting run_stopped to its return, so reading that status
    // here means it has done its work on the task.
    if (get_run_status() == run_stopped) return;
    if (is_kernel_thread()) {
        // The kernel thread cannot wait for itself.
        stop_in_place();
        return;
    }
    // If a stop is already under way this does nothing, and the wait below is for the end of that
    // stop.
    request_stop();
    _stop_event.wait();
    // The finish sets the event under the mutex: once the mutex is free, it
    // no longer touches the task.
    scoped_lock guard(_mutex);
}

bool emule_download_task::stop_for_kernel_stop() {
    stop_in_place();
    return false;
}

// Runs the whole stop within one call on the kernel thread. If stop_now has already run, only the
// finish remains; if stop_now finished the task itself, as for a complete one, the last test skips
// the second finish.
void emule_download_task::stop_in_place() {
    if (get_run_status() == run_stopped) return;
    // Tells on_closed not to post a finish, because this method calls it directly.
    _stopping_in_place = true;
    if (!_stop_started) stop_now(false);
    _stopping_in_place = false;
    // The data manager's close is outstanding: the task finishes without it.
    if (get_run_status() != run_stopped) finish();
}

// First half of the stop: stops the logics, drops registrations and asks the data manager to
// close. The second half is finish(), reached from here, from on_closed or from stop_in_place.
void emule_download_task::stop_now(bool no_share) {
    {
        scoped_lock guard(_mutex);
        if (_run_status == run_stopped) return;
        _run_status = run_stopping;
    }
    // A stop can arrive twice, for instance posted by a host and then run in place; the components
    // must be stopped and closed once.
    if (_stop_started) return;
    _stop_started = true;

    // A completed download goes to the upload manager, unless the caller asked not to share it or
    // the task is itself an upload.
    if (!no_share && _state == state_complete && get_kind() != kind_upload) {
        if (emule_upload_manager* manager = emule_upload_manager::existing()) manager->add_stopped_task(this);
    }

    if (_acceleration_mode == 1) {
        // The monitor is told while the mode and the bridge still exist; the mode is cleared after
        // that, so the next run begins outside acceleration.
        notify_task_monitor(0, false);
        _acceleration_mode = 0;
    }

    if (_p2sp_logic_ptr != nullptr) _p2sp_logic_ptr->stop();
    if (_tracker_logic_ptr != nullptr) _tracker_logic_ptr->stop();
    if (_download_logic_ptr != nullptr) _download_logic_ptr->stop();
    // Posted mode changes and parameters are dropped from here on, and host threads find no sink
    // to post to.
    set_own_sink(nullptr);
    if (emule_upload_logic* upload = singleton2<emule_upload_logic>::existing()) _publisher.remove_listener(upload);
    _source_list.clear();
    // Deleted now and not in the finish, since the logic that supplied the dispatcher objects has
    // stopped.
    delete _bridge_ptr;
    _bridge_ptr = nullptr;
    unregister_listeners();
    stop_timers();
    // A last refresh while the data manager is still open, so that its identifiers and written
    // bytes remain readable after the components are gone.
    refresh_statistics();

    _closed = true;
    if (_data_manager_ptr != nullptr) {
        // Cleared before the close, so that on_closed is accepted even if it is called before
        // close() returns.
        _closed = false;
        _data_manager_ptr->close();
    }
    // Covers the cases in which on_closed posts no finish. The two conditions must stay in step:
    // with neither one acting, a waiting thread would not wake.
    if (_data_manager_ptr == nullptr || _state == state_complete || get_kind() == kind_upload) finish();
}

void emule_download_task::on_closed() {
    // The flag accepts one event for each close and ignores one that no close asked for.
    if (_closed) return;
    _closed = true;
    if (get_kind() != kind_upload && _state != state_complete && !_stopping_in_place) {
        // The data manager is released by the finish: not inside its own
        // event.
        _finish_sink.post_call(this, &emule_download_task::finish);
    }
    // Only a running task becomes stopped. A failed or completed one keeps its state, so the host
    // still sees how it ended.
    if (_state == state_running) set_state(state_stopped);
}

void emule_download_task::finish() {
    {
        scoped_lock guard(_mutex);
        // A finish posted by on_closed may run after stop_in_place has already finished the task;
        // it then has nothing to do.
        if (_run_status == run_stopped) return;
    }
    // Removed before the listener hears of the end, so a listener that starts another task for the
    // same file does not run into this one as a duplicate.
    if (emule_task_list* list = emule_task_list::existing()) list->remove_task(this);
    if (_listener != nullptr) _listener->on_task_ended(this, _state);
    stop_timers();
    release_components();
    // Lets the next run be stopped again.
    _stop_started = false;
    scoped_lock guard(_mutex);
    _run_status = run_stopped;
    // Last: a host thread waiting for the stop may delete the task now.
    _stop_event.set();
}

namespace {

// What a data error means for the task. Only a fault of the local disk or
// files ends a download; the one code a remote peer can cause (a part
// written before any source gave the hash set, when the link has no part
// hashes) is a state to wait out: the part stays written and is checked
// once a peer delivers the hash set.
struct data_error_rule {
    std::uint32_t code;
    bool fatal;
    const char* reason;
};

constexpr data_error_rule data_error_rules[] = {
    {data_error_create_folder, true, "the output folder cannot be made: local"},
    {data_error_file_missing, true, "the temporary file is gone: local"},
    {data_error_create_file, true, "the temporary file cannot be made: local"},
    {data_error_disk_full, true, "the disk is full; the file was preallocated from the link's size"},
    {data_error_file_io, true, "the host's file I/O failed: local"},
    {data_error_cfg_file, true, "the state file cannot be written: progress would be lost"},
    {data_error_move_file, true, "the finished file cannot take its final name: local"},
    {data_error_cfg_format, true, "the state file is malformed: local (a resume sets it aside before this)"},
    {data_error_fat32_size, true, "the volume cannot hold the file"},
    {data_error_fat16_size, true, "the volume cannot hold the file"},
    {data_error_file_in_use, true, "another process downloads the same file into the same folder"},
    {data_error_final_file_missing, true, "the finished file is gone: local"},
    {data_error_no_part_hash, false, "no peer gave the hash set yet (a peer can withhold it): wait, ask others"},
};

// A linear search is enough for so short a table.
bool is_fatal_data_error(std::uint32_t code) {
    for (const data_error_rule& rule : data_error_rules)
        if (rule.code == code) return rule.fatal;
    // A code not listed comes from the host's file I/O: local.
    return true;
}

}  // namespace

// A code that is not fatal leaves state and error code alone and the transfer goes on. For
// data_error_disk_full the code is stored, the state becomes failed and a stop is requested.
void emule_download_task::on_error(std::uint32_t code) {
    if (!is_fatal_data_error(code)) return;
    _error_code = static_cast<std::int32_t>(code);
    // Set before the stop, so that on_closed does not turn the state into stopped. The stop is
    // posted, which keeps the data manager from being closed inside its own event.
    set_state(state_failed);
    request_stop();
}

// ---------------------------------------------------------------------------
// State and options

std::uint32_t emule_download_task::get_state() {
    scoped_lock guard(_mutex);
    return _state;
}

void emule_download_task::set_state(std::uint32_t state) {
    {
        // Both copies change under one lock, so get_state and get_statistics agree.
        scoped_lock guard(_mutex);
        _state = state;
        _statistics.state = state;
    }
    // Completion updates the identifiers and byte counts at once instead of waiting for the next
    // periodic refresh.
    if (state == state_complete) refresh_statistics();
}

std::uint32_t emule_download_task::get_run_status() {
    scoped_lock guard(_mutex);
    return _run_status;
}

// For host threads: returns the copy that copy_location keeps. The const overload below reads the
// file information without a lock, and which of the two runs depends on whether the caller holds a
// const task.
std::string emule_download_task::get_file_name() {
    scoped_lock guard(_mutex);
    return _file_name_copy;
}

std::int32_t emule_download_task::get_error_code() { return _error_code; }

void emule_download_task::set_resource_entry(int index, const resource_setting_entry& entry) {
    try {
        // Index errors such as std::out_of_range derive from std::logic_error, so the catch keeps
        // them from reaching the host.
        _resource_setting.set_entry(index, entry);
    } catch (const std::logic_error&) {
        // An index from the host outside the entries changes nothing.
    }
}

void emule_download_task::set_resource_tuning(int index, std::int32_t value_a, std::int32_t value_b) {
    if (index < 0 || index >= 3) return;
    scoped_lock guard(_mutex);
    _tuning_a[index] = value_a;
    _tuning_b[index] = value_b;
}

void emule_download_task::set_speedup_option(std::uint32_t index, bool value) {
    // The index is unsigned, so a negative number passed by a caller arrives as a huge one and
    // fails this test too.
    if (index >= 3) return;
    scoped_lock guard(_mutex);
    _speedup_options[index] = value;
}

bool emule_download_task::get_speedup_option(std::uint32_t index) {
    if (index >= 3) return false;
    scoped_lock guard(_mutex);
    return _speedup_options[index];
}

// Stores the value for the next start and, if the task has components, also sends it to the kernel
// thread. Holding the mutex over the test and the post keeps set_own_sink from deleting the sink
// in between.
bool emule_download_task::set_speedup_param(const std::string& param) {
    scoped_lock guard(_mutex);
    _speedup_param = param;
    // The p2sp logic exists exactly while the task's own sink does.
    if (_own_sink_ptr == nullptr) return true;
    return _own_sink_ptr->post_call(this, &emule_download_task::take_speedup_param, param);
}

void emule_download_task::take_speedup_param(std::string param) {
    if (_p2sp_logic_ptr != nullptr) _p2sp_logic_ptr->set_speedup_param(param);
}

bool emule_download_task::get_speedup_param(std::string& out) {
    scoped_lock guard(_mutex);
    out = _speedup_param;
    // False means that the parameter is empty; out has been overwritten even then.
    return !out.empty();
}

// Has two modes. Normally it records the first limiter of a kind, and create_components uses it at
// the next start; while change_mode runs, it redirects the limits already in use.
void emule_download_task::set_speed_limiter(std::uint32_t kind, ISpeedLimiter* limiter) {
    scoped_lock guard(_mutex);
    if (!_mode_changing) {
        // A second limiter for the same kind is ignored, so a reference is taken for the stored
        // one alone.
        if (limiter != nullptr && _limiters.find(kind) == _limiters.end()) {
            limiter->AddRef();
            _limiters.emplace(kind, limiter);
        }
        return;
    }
    // During a mode change (on the kernel thread) the limits move at once.
    if (_speed_limit_ptr != nullptr) _speed_limit_ptr->attach(limiter);
    if (_priority_speed_limit_ptr != nullptr) _priority_speed_limit_ptr->attach(limiter);
}

void emule_download_task::set_acceleration_mode(std::uint32_t mode) {
    scoped_lock guard(_mutex);
    // Without a sink the request is dropped, not kept for the next start.
    if (_own_sink_ptr != nullptr) _own_sink_ptr->post_call(this, &emule_download_task::change_mode, mode);
}

void emule_download_task::change_mode(std::uint32_t mode) {
    if (mode == _acceleration_mode || _bridge_ptr == nullptr) return;
    {
        scoped_lock guard(_mutex);
        // The flag spans the calls to the bridge and the monitor, so a set_speed_limiter call made
        // in reply acts on the running limits. The mutex is not held across those calls.
        _mode_changing = true;
    }
    const std::uint32_t old_mode = _acceleration_mode;
    _acceleration_mode = mode;
    _bridge_ptr->set_run_mode(mode);
    // The monitor cares about mode 1 alone: 0 to 1 starts monitoring, 1 to 2 stops it, and 0 to 2
    // is not reported.
    if (old_mode == 1 || mode == 1) notify_task_monitor(mode, true);
    scoped_lock guard(_mutex);
    _mode_changing = false;
}

// Tells the host's task monitor that the task enters (mode 1) or leaves
// acceleration mode; `changing` is false when it leaves because it stops.
void emule_download_task::notify_task_monitor(std::uint32_t mode, bool changing) {
    // The listener supplies the task object that the monitor is given, so without one there is
    // nothing to report.
    if (_listener == nullptr) return;
    IPelmoraPluginHost* host = get_plugin_host();
    if (host == nullptr) return;
    ITaskMonitorService* service = nullptr;
    if (FAILED(host->GetService(IID_ITaskMonitorService, reinterpret_cast<void**>(&service))) || service == nullptr)
        return;
    ITaskMonitor* monitor = nullptr;
    service->QueryInterface(IID_ITaskMonitor, reinterpret_cast<void**>(&monitor));
    // The monitor carries its own reference from QueryInterface, so the service can go at once,
    // whether or not the query succeeded.
    service->Release();
    if (monitor == nullptr) return;
    IEmuleTask* task_object = nullptr;
    _listener->get_task_object(this, &task_object);
    IUnknown* object = reinterpret_cast<IUnknown*>(task_object);
    if (changing && mode == 1) {
        // Stays null if there is no bridge or it has no dispatcher; the monitor is then started
        // with null.
        IRangeDispatcher* dispatcher = nullptr;
        if (_bridge_ptr != nullptr && _bridge_ptr->get() != nullptr)
            _bridge_ptr->get()->QueryInterface(IID_IRangeDispatcher, reinterpret_cast<void**>(&dispatcher));
        monitor->StartMonitor(object, dispatcher);
        if (dispatcher != nullptr) dispatcher->Release();
    } else {
        // Leaving the mode while the task goes on is reported as running. When the task leaves
        // because it stops, its state chooses the reason.
        std::uint32_t reason = task_monitor_reason_running;
        if (!changing) {
            if (_state == state_stopped) reason = task_monitor_reason_stopped;
            if (_state == state_complete) reason = task_monitor_reason_complete;
            if (_state == state_failed) reason = task_monitor_reason_failed;
        }
        monitor->StopMonitor(object, reason);
    }
    // The reference came from get_task_object and is given back after the monitor call.
    if (object != nullptr) object->Release();
    monitor->Release();
}

// ---------------------------------------------------------------------------
// Rename

bool emule_download_task::rename_file(const std::string& new_name) {
    // The kernel thread renames directly, since waiting for a call sent to itself would not end.
    // Other threads send the call and use its result.
    if (is_kernel_thread()) return rename_now(new_name) == 0;
    return _return_sink.send_call(this, &emule_download_task::rename_now, new_name) == 0;
}

std::int32_t emule_download_task::rename_now(std::string new_name) {
    if (_data_manager_ptr == nullptr || _file_info_ptr == nullptr || _save_folder.empty()) return -1;
    // The name is made safe first, and the data manager gets the very path
    // that the file information then holds: the file and the task never
    // disagree, and no name leads out of the save folder.
    if (!sanitize_file_name(new_name)) return -1;
    // The new location is tried on a copy. If it is refused, or the data manager refuses the path,
    // the current file information is still intact.
    task_file_info renamed = *_file_info_ptr;
    if (!renamed.set_location(_save_folder, _cfg_folder, new_name)) return -1;
    if (!_data_manager_ptr->set_file_path(renamed.get_full_path())) return -1;
    {
        scoped_lock guard(_mutex);
        *_file_info_ptr = renamed;
    }
    copy_location();
    return 0;
}

void emule_download_task::on_file_name_changed(const std::string& folder, const std::string& name) {
    if (_file_info_ptr == nullptr) return;
    {
        scoped_lock guard(_mutex);
        _file_info_ptr->set_location(folder, _cfg_folder, name);
    }
    copy_location();
}

// Refreshes the copies that host threads read, so that they need not touch the file information.
// Must follow each change of location.
void emule_download_task::copy_location() {
    scoped_lock guard(_mutex);
    if (_file_info_ptr == nullptr) return;
    copy_record_text(_statistics.file_path, sizeof(_statistics.file_path), _file_info_ptr->get_full_path());
    copy_record_text(_statistics.temp_file_path, sizeof(_statistics.temp_file_path),
                     _file_info_ptr->get_temp_path(true));
    _file_name_copy = _file_info_ptr->get_file_name();
}

// ---------------------------------------------------------------------------
// Pipe sinks

void emule_download_task::add_pipe_sink(ITaskPipeSink* sink) {
    if (sink == nullptr) return;
    scoped_lock guard(_mutex);
    // The pointer is stored without a reference, so the owner must call remove_pipe_sink before
    // the sink goes away.
    _pipe_sinks.push_back(sink);
}

// Clears the entry instead of erasing it, because a sink may remove itself while the event loop is
// walking the list and an erase would shift the entries. The loop drops the null entries when it
// is done.
void emule_download_task::remove_pipe_sink(ITaskPipeSink* sink) {
    scoped_lock guard(_mutex);
    for (ITaskPipeSink*& entry : _pipe_sinks)
        if (entry == sink) entry = nullptr;
}

// The sinks are called under the task mutex: once remove_pipe_sink has
// returned on a host thread, the sink is called no more.
#define KP_TELL_PIPE_SINKS(call)                                                                            \
    do {                                                                                                    \
        scoped_lock guard(_mutex);                                                                          \
        for (std::size_t i = 0; i < _pipe_sinks.size(); ++i)                                                \
            if (_pipe_sinks[i] != nullptr) _pipe_sinks[i]->call;                                            \
        _pipe_sinks.erase(std::remove(_pipe_sinks.begin(), _pipe_sinks.end(), nullptr), _pipe_sinks.end()); \
    } while (false)

void emule_download_task::on_pipe_created(IDataPipe* pipe) { KP_TELL_PIPE_SINKS(OnPipeCreated(pipe)); }
void emule_download_task::on_pipe_closed(IDataPipe* pipe) { KP_TELL_PIPE_SINKS(OnPipeClosed(pipe)); }
void emule_download_task::on_sub_task_added(ISubTask* sub_task) { KP_TELL_PIPE_SINKS(OnSubTaskAdded(sub_task)); }
void emule_download_task::on_sub_task_removed(ISubTask* sub_task) { KP_TELL_PIPE_SINKS(OnSubTaskRemoved(sub_task)); }

#undef KP_TELL_PIPE_SINKS

// ---------------------------------------------------------------------------
// Timers and data events

void emule_download_task::on_timer(std::uint32_t timer_id) {
    if (timer_id == timer_update) {
        if (_data_manager_ptr == nullptr) return;
        update_speeds();
        const std::uint32_t now = GetTickCount();
        // Unsigned subtraction stays right when the tick count wraps: with a last tick of
        // 0xFFFFFFF0 and a current tick of 0x10 it gives 32 ms.
        if (now - _last_refresh_tick >= refresh_period_ms) {
            refresh_statistics();  // the source counts among the rest
            _last_refresh_tick = now;
        } else {
            // Between full refreshes only the counts are renewed; identifiers change rarely and
            // wait for the longer period.
            refresh_source_counts();
        }
    } else if (timer_id == timer_activity) {
        report_activity();
    }
}

void emule_download_task::on_file_ready() {
    scoped_lock guard(_mutex);
    _statistics.data_ready = 1;
}

// ---------------------------------------------------------------------------
// Statistics

void emule_download_task::get_statistics(task_statistics& out) {
    scoped_lock guard(_mutex);
    std::memcpy(&out, &_statistics, sizeof(out));
}

// The hash is known from construction. The others are filled by refresh_statistics and may still
// be empty.
void emule_download_task::get_id_strings(std::string& hash, std::string& cid, std::string& bcid_list,
                                         std::string& aich_root, std::string& bcid_digest) {
    scoped_lock guard(_mutex);
    hash = _id_hash;
    cid = _id_cid;
    bcid_list = _id_bcid_list;
    aich_root = _id_aich;
    bcid_digest = _id_bcid_digest;
}

// The three values change under one lock, so a reader does not get a mix of two reports.
void emule_download_task::set_report_info(const std::string& first, const std::string& second, std::int32_t value) {
    scoped_lock guard(_mutex);
    _report_first = first;
    _report_second = second;
    _report_value = value;
}

void emule_download_task::get_report_info(std::string& first, std::string& second, std::int32_t& value) {
    scoped_lock guard(_mutex);
    first = _report_first;
    second = _report_second;
    value = _report_value;
}

std::vector<peer_info_record> emule_download_task::get_peer_info_list() {
    scoped_lock guard(_mutex);
    // One refresh at a time: a host that asks again before it has run gets
    // the same snapshot, and cannot flood the kernel thread.
    if (_own_sink_ptr != nullptr && !_snapshot_refresh_posted)
        _snapshot_refresh_posted = _own_sink_ptr->post_call(this, &emule_download_task::refresh_peer_snapshot);
    // This is the snapshot of an earlier refresh. The one just posted shows up in a later call, so
    // the first call after a start may return an empty or old list.
    return _peer_snapshot;
}

void emule_download_task::get_transfer_stats(transfer_stat& own, transfer_stat& p2sp, transfer_stat& bt) {
    scoped_lock guard(_mutex);
    own = _own_stat_copy;
    p2sp = _p2sp_stat;
    bt = _bt_stat;
}

void emule_download_task::add_transfer_stat(transfer_stat& target, const transfer_stat& source) {
    for (std::size_t i = 0; i < 6; ++i) target.counter[i] += source.counter[i];
}

// Runs on the update timer. The download speed comes from bytes written to disk, while the
// downloaded total comes from the transfer counters, so the two need not move together.
void emule_download_task::update_speeds() {
    scoped_lock guard(_mutex);
    if (_data_manager_ptr == nullptr) return;
    const std::uint64_t written = _data_manager_ptr->get_downloaded_bytes();
    _download_rate.sample(kp_clock::now_ms(), written);
    _statistics.download_speed = clamp32(_download_rate.rate());
    _statistics.written_bytes = written;

    const transfer_stat& own = get_transfer_stat();
    _own_stat_copy = own;
    // Counters 2 and 4 make up the bytes received and 3 and 5 the bytes sent; 0 and 1 are left out
    // of the totals.
    const std::uint64_t emule_downloaded = own.counter[2] + own.counter[4];
    const std::uint64_t emule_uploaded = own.counter[3] + own.counter[5];

    const std::uint64_t uploaded = emule_uploaded + _largest_p2sp_uploaded + _largest_bt_uploaded;
    const std::uint64_t old_uploaded = _statistics.uploaded_bytes;
    // The first non-zero total is only a base for the meter. Going from 0 to 5000 adds nothing,
    // and going on to 6500 adds 1500; otherwise older uploads would show as a burst of speed.
    if (uploaded > old_uploaded && old_uploaded != 0) _upload_meter.add_bytes(clamp32(uploaded - old_uploaded));
    _statistics.upload_speed = clamp32(_upload_meter.get_speed());
    _statistics.uploaded_bytes = uploaded;
    _statistics.downloaded_bytes = emule_downloaded + _largest_p2sp_downloaded + _largest_bt_downloaded;
}

// The cid is replaced only when the data manager has one, and the bcid list and digest are fetched
// until they are first obtained. The AICH root is copied anew at each refresh, even when it is
// empty.
void emule_download_task::refresh_statistics() {
    scoped_lock guard(_mutex);
    // Takes the same mutex again, so the mutex has to allow a second lock by the thread that holds
    // it.
    refresh_source_counts();
    if (_data_manager_ptr != nullptr) {
        std::string value;
        if (_data_manager_ptr->get_cid(value)) _id_cid = value;
        value.clear();
        _data_manager_ptr->get_aich_root(value);
        _id_aich = value;
        if (_id_bcid_list.empty()) {
            value.clear();
            if (_data_manager_ptr->get_bcid_list(value)) _id_bcid_list = value;
        }
        if (_id_bcid_digest.empty()) {
            value.clear();
            if (_data_manager_ptr->get_bcid_digest(value)) _id_bcid_digest = value;
        }
        _statistics.written_bytes = _data_manager_ptr->get_downloaded_bytes();
    }
}

void emule_download_task::refresh_source_counts() {
    scoped_lock guard(_mutex);
    std::vector<task_peer_view> peers;
    if (_peers_ptr != nullptr) _peers_ptr->get_peers(peers);
    // With a bridge its resource count is used; without one the number of peers stands in.
    const std::uint32_t resources =
        _bridge_ptr != nullptr ? _bridge_ptr->get_resource_count() : static_cast<std::uint32_t>(peers.size());
    _statistics.resources = resources;

    sub_task_figures figures;
    if (_p2sp_logic_ptr != nullptr) _p2sp_logic_ptr->get_sub_task_figures(figures);
    // When the logic reports no p2sp or bt part, the figures from the last report stay in place.
    if (figures.has_p2sp) _p2sp_stat = figures.p2sp_stat;
    if (figures.has_bt) _bt_stat = figures.bt_stat;

    std::uint32_t connected = 0;
    std::uint32_t complete = 0;
    std::uint32_t transferring = 0;
    // Looks at no more peers than there are resources: with 40 peers and a count of 25 the first
    // 25 are examined, so the peers cannot outnumber the resources shown.
    const std::size_t walked = std::min<std::size_t>(peers.size(), resources);
    for (std::size_t i = 0; i < walked; ++i) {
        const task_peer_view& peer = peers[i];
        // Peers without a download pipe or in state 0 count for nothing. Of the rest, state 3 is
        // connected and transferring and state 2 is connected only, while a peer at 100 percent
        // counts as complete in any of them.
        if (!peer.has_download_pipe || peer.state == 0) continue;
        if (peer.percent == 100) ++complete;
        if (peer.state == 3) {
            ++connected;
            ++transferring;
        } else if (peer.state == 2) {
            ++connected;
        }
    }
    if (figures.has_p2sp) {
        _statistics.p2sp_sources = figures.p2sp_sources;
        transferring += figures.p2sp_active;
        // Keeps the largest value seen, because the reported figure may fall: 700 followed by 200
        // stays 700. The totals in update_speeds therefore do not run backwards.
        _largest_p2sp_downloaded = std::max(_largest_p2sp_downloaded, figures.p2sp_downloaded);
        _largest_p2sp_uploaded = std::max(_largest_p2sp_uploaded, figures.p2sp_uploaded);
    }
    if (figures.has_bt) {
        _largest_bt_downloaded = std::max(_largest_bt_downloaded, figures.bt_downloaded);
        _largest_bt_uploaded = std::max(_largest_bt_uploaded, figures.bt_uploaded);
        transferring += figures.bt_transferring;
    }
    // The p2sp and bt figures add to the transferring count alone. With 3 connected peers, 2 of
    // them transferring, and 4 active p2sp sources, 6 are transferring, and connected is raised
    // from 3 to 6.
    _statistics.connected_sources = std::max(connected, transferring);
    _statistics.complete_sources = complete;
    _statistics.transferring_sources = transferring;
}

void emule_download_task::refresh_peer_snapshot() {
    std::vector<task_peer_view> peers;
    if (_peers_ptr != nullptr) _peers_ptr->get_peers(peers);
    const bool show_all = is_show_peer_id();
    scoped_lock guard(_mutex);
    // Cleared under the same lock that protects the snapshot, so the next host call can ask for a
    // new one.
    _snapshot_refresh_posted = false;
    std::size_t listed = 0;
    for (const task_peer_view& peer : peers) {
        if (!peer.has_download_pipe && !peer.has_upload_pipe) continue;
        if (!show_all && peer.state == 0) continue;
        // Existing records are overwritten and the list grows only when needed. If 5 were listed
        // and 3 peers qualify now, the first 3 are refilled and the resize below drops the other
        // 2.
        if (listed == _peer_snapshot.size()) _peer_snapshot.emplace_back();
        fill_peer_info_record(peer, _peer_snapshot[listed]);
        ++listed;
    }
    _peer_snapshot.resize(listed);
}

// Sends a report only when a file has received little since the start. A larger amount, or a file
// too small for both tests, ends the method without one.
void emule_download_task::report_activity() {
    if (!is_tlink_eval_enable() || get_kind() == kind_upload) return;
    task_statistics copy;
    get_statistics(copy);
    link_activity_report report;
    std::memcpy(report.file_hash, _link.get_file_hash().data(), sizeof(report.file_hash));
    report.file_size = _link.get_file_size();
    // Tested before subtracting, because an unsigned difference below zero would become a huge
    // count.
    report.received_bytes =
        copy.downloaded_bytes > _activity_start_bytes ? copy.downloaded_bytes - _activity_start_bytes : 0;
    const std::uint64_t min_bytes = static_cast<std::uint64_t>(std::max(get_eval_min_bytes(), 0));
    // With a minimum of 1000000, a file of 5000000 bytes gets property 1 after 500 bytes and 2
    // after 300000, and after 2000000 no report is sent.
    if (report.file_size > 1024 && report.received_bytes < 1024)
        report.link_property = 1;
    else if (report.file_size > min_bytes && report.received_bytes <= min_bytes)
        report.link_property = 2;
    else
        return;
    // The bits are added to the base value: property 1 with a finished hub query on a
    // kind_download task gives 1 + 4 + 8 = 13.
    if (_p2sp_logic_ptr != nullptr && _p2sp_logic_ptr->is_hub_query_done()) report.link_property |= 4;
    if (get_kind() == kind_download) report.link_property |= 8;
    // Without a kernel the id is 0, which also falls below this bound.
    if (_factory.get_local_client_id() < 0x1000000u) report.peer_property = 1;
    report.eval_period_ms = static_cast<std::uint32_t>(std::max(get_elink_eval_period(), 0));
    report.sources = copy.resources;
    // For files shorter than one piece the p2sp fields of the report keep their initial values.
    if (report.file_size >= piece_size && _p2sp_logic_ptr != nullptr) {
        sub_task_figures figures;
        _p2sp_logic_ptr->get_sub_task_figures(figures);
        if (figures.has_p2sp) {
            report.p2sp_sources = figures.p2sp_resources;
            report.p2sp_received_bytes = figures.p2sp_received;
        }
    }
    _factory.send_activity_report(report);
}

// ---------------------------------------------------------------------------
// The file as the task's peers name it

std::string emule_download_task::get_file_name() const {
    // Without components the name given at construction is used, and the link's name if that was
    // empty.
    if (_file_info_ptr != nullptr) return _file_info_ptr->get_file_name();
    return _file_name.empty() ? _link.get_file_name() : _file_name;
}

void emule_download_task::get_part_status(std::vector<bool>& parts) const {
    parts.clear();
    // An empty result therefore means either a complete file or no file information; a caller that
    // must tell them apart asks is_complete.
    if (_file_info_ptr == nullptr || is_complete()) return;
    std::vector<std::uint8_t> bytes;
    _file_info_ptr->build_part_status(bytes);
    parts.reserve(bytes.size());
    // Only the value 1 counts as a part that is present; other values become false.
    for (std::uint8_t b : bytes) parts.push_back(b == 1);
}

bool emule_download_task::is_hash_set_complete() const {
    return _data_manager_ptr != nullptr && _data_manager_ptr->is_hash_set_complete();
}

std::uint32_t emule_download_task::get_part_count() const {
    return _file_info_ptr != nullptr ? _file_info_ptr->get_part_hash_count() : 0;
}

bool emule_download_task::get_part_hash(std::uint32_t part, kademlia_uint128& hash) const {
    if (_data_manager_ptr == nullptr) return false;
    std::string bytes;
    // Same length check as in the link class above, as the hash is again built from a bare
    // pointer.
    if (!_data_manager_ptr->get_part_hash(part, bytes) || bytes.size() != kademlia_uint128::size) return false;
    hash = kademlia_uint128(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return true;
}

void emule_download_task::set_part_hashes(const std::vector<kademlia_uint128>& hashes) {
    if (_file_info_ptr == nullptr) return;
    _file_info_ptr->set_part_hashes(hashes);
    // Published again so that get_file_link hands out the new hashes.
    publish_file_link();
}

// Builds the link from the file information first and takes the mutex only to move it into place.
// Host threads read that copy and not the file information.
void emule_download_task::publish_file_link() {
    if (_file_info_ptr == nullptr) return;
    ed2k_file_link link;
    _file_info_ptr->to_ed2k_file_link(link);
    scoped_lock guard(_mutex);
    _published_link = std::move(link);
    _link_published = true;
}

void emule_download_task::get_file_link(ed2k_file_link& out) {
    scoped_lock guard(_mutex);
    // Before the first successful open the link from construction is returned. After a stop the
    // last published one remains available.
    out = _link_published ? _published_link : _link;
}

bool emule_download_task::is_complete() const {
    // False whenever there is no data manager, so a completed task that has been finished also
    // answers false here; its state still says complete.
    return _data_manager_ptr != nullptr && _data_manager_ptr->is_complete();
}

bool emule_download_task::get_aich_root(aich_hash& root) const {
    if (_data_manager_ptr == nullptr) return false;
    std::string bytes;
    _data_manager_ptr->get_aich_root(bytes);
    // An empty, wrongly sized or zero root is reported as missing, and the caller's value is left
    // alone.
    if (bytes.size() != aich_hash::size || std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }))
        return false;
    return root.assign(bytes.data(), bytes.size());
}

void emule_download_task::get_exchange_sources(std::vector<source_list_entry>& sources) const {
    sources.clear();
    std::vector<emule_peer*> peers;
    _source_list.get_peers(peers);
    for (const emule_peer* peer : peers) {
        // Peers in state 0 or 1 are left out of the list offered to other clients.
        if (peer->get_state() <= 1) continue;
        source_list_entry entry;
        entry.client_id = peer->get_client_id();
        entry.tcp_port = peer->get_port();
        entry.server_ip = peer->get_server_ip();
        entry.server_port = peer->get_server_port();
        entry.user_hash = peer->get_user_hash();
        sources.push_back(entry);
    }
}

emule_p2p_tcp_handler* emule_download_task::find_source_handler(const kademlia_uint128& user_hash) {
    // The source list is keyed by the raw bytes of the user hash, hence the conversion. The
    // handler belongs to the peer and is only lent to the caller.
    emule_peer* peer = _source_list.find(raw_hash(user_hash));
    return peer != nullptr ? peer->get_handler() : nullptr;
}
