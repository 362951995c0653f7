/*
 * Keeps two tables of finished files, one saved across runs and one for this run, and runs an
 * upload task for a shared file only while it is needed. init fills the shared table from the list
 * file, then starts the idle timer and joins the Kad and server events, whose logins announce the
 * files. A task made by create_upload_task belongs to its table entry until end_task, the timer or
 * a failure takes it away. Failed tasks move to a separate queue, because their report arrives
 * while they are still running code of their own. uninit undoes what init joined and must run
 * before the tables go, so the destructor calls it when needed.
 */
#include "task/emule_upload_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include "kad/kademlia.h"
#include "platform/host_api/module_control.h"
#include "platform/host_api/plugin_host.h"
#include "plugin/module_utility.h"
#include "plugin/qv_interface_manager.h"
#include "runtime/atomic_file_writer.h"
#include "runtime/file_utility.h"
#include "runtime/hex_codec.h"
#include "runtime/setting_accessors.h"
#include "runtime/thread_delegate_call.h"
#include "task/emule_download_task.h"
#include "task/emule_source_list.h"
#include "task/task_file_info.h"

namespace {

// An empty folder gives the bare name, which is then relative to the working directory. A slash is
// added only when missing: "/a" and "/a/" with "b" both give "/a/b".
std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// A regular file (not a link) or a folder owned by this user.
bool is_own(const std::string& path, bool folder) {
    // lstat describes a link itself and not its target, so a link given as the path of a file
    // fails the S_ISREG test.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (info.st_uid != ::geteuid()) return false;
    return folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// Reads at most `limit` bytes of a regular file that belongs to this user
// (when `check_owner`); false when it cannot be opened or is not such a
// file.
bool read_own_file(const std::string& path, bool check_owner, std::size_t limit, std::string& out) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. Type and owner are
    // then taken from the open descriptor, so they describe the very file that is read, even if
    // the path is changed meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (!check_owner || info.st_uid == ::geteuid());
    out.clear();
    // A read may return less than asked, so the loop runs to the end of the file or to the limit.
    // With a limit of 100000 it asks for 65536 bytes and, if they all come, for 34464 next.
    // Reaching the limit is a success; a read error returns false and may leave part of the bytes
    // in `out`.
    while (ok && out.size() < limit) {
        char chunk[65536];
        const std::size_t want = std::min(sizeof(chunk), limit - out.size());
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

// A cursor over bytes it does not own; they must outlive it. A read checks the bounds before it
// moves the offset, so the offset stays within the view and the subtractions cannot wrap. A failed
// read leaves the offset where it was.
class list_reader {
public:
    explicit list_reader(std::string_view bytes) : _bytes(bytes) {}
    bool read_u32(std::uint32_t& value) {
        if (_bytes.size() - _offset < 4) return false;
        value = 0;
        // Goes from the highest byte down to build a little-endian value: 2C 01 00 00 gives 300.
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(_bytes[_offset + i]);
        _offset += 4;
        return true;
    }
    bool read_string(std::string& out) {
        if (_bytes.size() - _offset < 2) return false;
        const std::size_t count = static_cast<std::uint8_t>(_bytes[_offset]) |
                                  (static_cast<std::size_t>(static_cast<std::uint8_t>(_bytes[_offset + 1])) << 8);
        // The first two bytes are known to exist here, so taking 2 from the remainder cannot wrap.
        // A count of 10240 is refused even when the bytes are there.
        if (count > emule_upload_manager::max_string_bytes || _bytes.size() - _offset - 2 < count) return false;
        out.assign(_bytes.substr(_offset + 2, count));
        _offset += 2 + count;
        return true;
    }
    std::string_view rest() const { return _bytes.substr(_offset); }

private:
    std::string_view _bytes;
    std::size_t _offset = 0;
};

// Low byte first: 300 (0x012C) is written as 2C 01. Bits above 16 are dropped, so the caller must
// keep the value below 65536; write_string does so by its cut.
void write_u16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void write_string(std::string& out, const std::string& text) {
    // Longer strings are never made: links, folders and names are far
    // shorter, and the reader refuses them.
    const std::string_view kept = std::string_view(text).substr(0, emule_upload_manager::max_string_bytes);
    write_u16(out, kept.size());
    out.append(kept);
}

}  // namespace

emule_upload_manager::emule_upload_manager() = default;

emule_upload_manager::~emule_upload_manager() {
    // uninit leaves the completed table and the queue of failed tasks alone, and it skips entries
    // marked failed; the steps after it deal with those.
    if (_started) uninit();
    for (auto* map : {&_shared, &_completed})
        for (auto& [key, entry] : *map) end_task(entry);
    delete_failed_tasks();
    delete _sink_ptr;
}

// ---------------------------------------------------------------------------
// The list file

std::string emule_upload_manager::get_list_path() {
    // The name comes from a setting, so it may hold anything. One with a slash, or a dot name,
    // would lead out of the data folder or to a folder, and the default name is taken instead.
    std::string name = get_upload_list_file_name();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        name = "emule_upload_list.dat";
    return get_data_folder(true) + name;
}

std::string emule_upload_manager::encode_list(const file_map& shared) {
    // Four bytes are held free for the length, which is known only once the entries are written.
    // It does not count itself: strings of 60, 0, 10, 10 and 5 bytes take 85 bytes and five 2-byte
    // counts, so the length is 95 and the file has 99 bytes. An empty table gives four zero bytes.
    std::string out(4, '\0');
    for (const auto& [key, entry] : shared) {
        write_string(out, entry.link_text);
        write_string(out, std::string());
        write_string(out, entry.save_folder);
        write_string(out, entry.cfg_folder);
        write_string(out, entry.file_name);
    }
    const std::size_t length = out.size() - 4;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return out;
}

void emule_upload_manager::decode_list(std::string_view bytes, file_map& shared, file_map& dropped) {
    list_reader head(bytes);
    std::uint32_t length = 0;
    if (!head.read_u32(length)) return;
    // A length beyond the file reads what is there.
    std::string_view body = head.rest();
    // Bytes past the stated length are ignored: with a length of 50 and 80 bytes there, the last
    // 30 are not read. With a length of 100 all 80 are read.
    if (length < body.size()) body = body.substr(0, length);
    list_reader reader(body);
    for (;;) {
        upload_task_info entry;
        std::string second;
        // The strings have no marker between entries, so after a bad count the start of the next
        // entry is unknown. The reading ends there, and this is also the normal way out at the end
        // of the body.
        if (!reader.read_string(entry.link_text) || !reader.read_string(second) ||
            !reader.read_string(entry.save_folder) || !reader.read_string(entry.cfg_folder) ||
            !reader.read_string(entry.file_name))
            return;
        // All five strings are consumed by now, so skipping this entry leaves the reader at the
        // start of the next one. Such an entry goes to neither map.
        if (entry.link_text.empty() || entry.save_folder.empty() || entry.cfg_folder.empty() || entry.file_name.empty())
            continue;
        ed2k_file_link link;
        if (!link.parse(entry.link_text)) continue;
        // The key holds the raw hash bytes, while the configuration file is named by their
        // hexadecimal form.
        const std::string key = link.get_file_hash().to_string();
        const std::string cfg_name = hash_to_hex(link.get_file_hash().data()) + ".cfg";
        const bool data_exists = is_file_exist(join(entry.save_folder, entry.file_name));
        // The configuration file lies in its folder, or beside the data
        // when it was made there.
        const bool cfg_exists =
            is_file_exist(join(entry.cfg_folder, cfg_name)) || is_file_exist(join(entry.save_folder, cfg_name));
        file_map& target = data_exists && cfg_exists ? shared : dropped;
        // emplace does not overwrite, so when a hash occurs twice in the same map, the first entry
        // stays.
        target.emplace(key, std::move(entry));
    }
}

std::size_t emule_upload_manager::load_list_file(const std::string& path, bool check_owner, file_map& shared,
                                                 file_map& dropped) {
    shared.clear();
    dropped.clear();
    if (check_owner) {
        // The slash is kept in the folder, so that "/list" is checked against "/" and not an empty
        // path. A path without a slash is checked against the current folder.
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        // The folder counts too, since its owner can replace a file in it whoever owns that file.
        if (!is_own(folder, true)) return 0;
    }
    std::string bytes;
    if (!read_own_file(path, check_owner, max_list_bytes, bytes)) return 0;
    decode_list(bytes, shared, dropped);
    return shared.size();
}

bool emule_upload_manager::save_list_file(const std::string& path, const file_map& shared) {
    return atomic_file_writer::replace(path, encode_list(shared), 0600);
}

std::size_t emule_upload_manager::load_list(file_map& shared, file_map& dropped) {
    return load_list(shared, dropped, get_host_exe_folder());
}

std::size_t emule_upload_manager::load_list(file_map& shared, file_map& dropped, const std::string& exe_folder) {
    shared.clear();
    dropped.clear();
    const std::string path = get_list_path();
    // A list left beside the host's executable is taken over once, when it
    // is this user's.
    if (!exe_folder.empty()) {
        // The old list is looked for under the same name as the current one. The copy is written
        // before the old file is removed, so a failed write loses nothing. The paths must differ,
        // or the removal would delete the list just written. The old list replaces the one in the
        // data folder; they are not merged.
        const std::string old_path = exe_folder + path.substr(path.rfind('/') + 1);
        std::string bytes;
        if (old_path != path && is_own(old_path, false) && read_own_file(old_path, true, max_list_bytes, bytes) &&
            atomic_file_writer::replace(path, bytes, 0600)) {
            try {
                ::remove_file(old_path);
            } catch (const std::exception&) {
                // The copy stays; the data folder's list is the one read.
            }
        }
    }
    return load_list_file(path, true, shared, dropped);
}

bool emule_upload_manager::save_list(const file_map& shared) { return save_list_file(get_list_path(), shared); }

// ---------------------------------------------------------------------------
// Lifecycle

void emule_upload_manager::tell_module_control(std::int32_t timeout) {
    IPelmoraPluginHost* host = get_plugin_host();
    if (host == nullptr) return;
    IPelmoraPluginHost2* host2 = nullptr;
    // Each interface obtained by QueryInterface holds a reference that is released here after use.
    if (FAILED(host->QueryInterface(IID_IPelmoraPluginHost2, reinterpret_cast<void**>(&host2))) || host2 == nullptr)
        return;
    IModuleControl* control = nullptr;
    if (SUCCEEDED(host2->QueryInterface(IID_IModuleControl, reinterpret_cast<void**>(&control))) &&
        control != nullptr) {
        // The length passed leaves out the terminating zero that sizeof counts.
        control->SetModuleTimeout(static_cast<std::uint32_t>(sizeof(module_control_module_name) - 1),
                                  module_control_module_name, timeout);
        control->Release();
    }
    host2->Release();
}

void emule_upload_manager::init() {
    if (_started) return;
    file_map dropped;
    // Nothing read from the disk may end the kernel's start: a list that
    // cannot be read is an empty list.
    try {
        load_list(_shared, dropped);
    } catch (const std::exception&) {
        _shared.clear();
        dropped.clear();
    }
    // The list is rewritten only if loading changed it. Over the limit, the entries with the
    // greatest keys go first: of 203 files, the last three in hash order are removed.
    if (!dropped.empty() || _shared.size() > max_shared_files) {
        while (_shared.size() > max_shared_files) _shared.erase(std::prev(_shared.end()));
        save_list(_shared);
    }
    tell_module_control(module_control_busy_timeout);
    set_timer(timer_idle_tasks, idle_check_period_ms, true);
    // Set before the Kad events are joined, because on_connected does nothing until then.
    _started = true;
    if (is_kad_enable()) {
        kademlia_event_publisher::instance()->add(this);
        _kad_joined = true;
        // Covers a node that connected before this object joined the publisher. existing() is used
        // so that the check does not make a node.
        const kademlia* node = kademlia::existing();
        if (node != nullptr && node->get_state() == kademlia::state_connected) publish_to_kad();
    }
    if (is_ed2k_enable()) {
        // The flag records what was joined, so uninit leaves exactly that, even if the setting has
        // changed by then. A link already logged in gets its offer at once.
        emule_server::instance()->add_listener(&_server_events);
        _listening = true;
        if (emule_server::instance()->connection_state() == emule_server_link_state::connected) offer_to_server();
    }
}

void emule_upload_manager::on_connected() {
    if (_started) publish_to_kad();
}

void emule_upload_manager::publish_to_kad() {
    kademlia* node = kademlia::existing();
    if (node == nullptr) return;
    for (const auto& [key, entry] : _shared) {
        ed2k_file_link link;
        if (!link.parse(entry.link_text)) continue;
        const std::uint64_t size = link.get_file_size();
        // The size is passed as its low and high 32 bits: 5000000000 bytes become 705032704 and 1.
        node->announce_peer(link.get_file_hash(), static_cast<std::uint32_t>(size),
                            static_cast<std::uint32_t>(size >> 32), false);
    }
}

std::vector<server_offer_file> emule_upload_manager::offered_files() const {
    std::vector<server_offer_file> files;
    // Entries marked failed are left out, as they cannot be served; disabled ones are still
    // listed.
    for (const file_map* map : {&_shared, &_completed}) {
        for (const auto& [key, entry] : *map) {
            ed2k_file_link link;
            if (entry.failed || !link.parse(entry.link_text)) continue;
            server_offer_file file;
            file.hash = link.get_file_hash();
            file.name = link.get_file_name();
            file.size = link.get_file_size();
            file.complete = true;
            files.push_back(std::move(file));
        }
    }
    return files;
}

void emule_upload_manager::offer_to_server() const {
    emule_server* link = emule_server::existing();
    // Without a logged-in link nothing is sent or queued; the next login calls this again through
    // server_events.
    if (link == nullptr || link->connection_state() != emule_server_link_state::connected) return;
    const std::vector<server_offer_file> files = offered_files();
    if (!files.empty()) link->offer_files(files);
}

void emule_upload_manager::server_events::on_connected(const std::string&, std::uint16_t) { _owner.offer_to_server(); }

void emule_upload_manager::uninit() {
    if (!_started) return;
    if (_kad_joined) {
        // The publisher may already be gone at kernel stop, and existing() does not make a new
        // one.
        if (kademlia_event_publisher* publisher = kademlia_event_publisher::existing()) publisher->remove(this);
        _kad_joined = false;
    }
    if (_listening) {
        emule_server::remove_listener(&_server_events);
        _listening = false;
    }
    kill_timer(timer_idle_tasks);
    // Must come before the table is cleared, since the value sent depends on whether files are
    // shared.
    tell_module_control(_shared.empty() ? module_control_idle : module_control_busy_timeout);
    for (auto& [key, entry] : _shared)
        if (!entry.failed) end_task(entry);
    _shared.clear();
    delete _sink_ptr;
    _sink_ptr = nullptr;
    _started = false;
}

// ---------------------------------------------------------------------------
// Entries

bool emule_upload_manager::make_entry(emule_task* task, std::string& key, upload_task_info& entry) {
    // Fails when the task has no file information or no link can be made from it. The entry gets
    // no task: the given one still belongs to its caller, and an upload task is made later on
    // demand.
    if (task == nullptr) return false;
    task_file_info* info = task->get_file_info();
    if (info == nullptr) return false;
    ed2k_file_link link;
    info->to_ed2k_file_link(link);
    if (!link.to_string(entry.link_text, 0)) return false;
    entry.save_folder = info->get_save_folder();
    entry.cfg_folder = info->get_cfg_folder();
    entry.file_name = info->get_file_name();
    key = link.get_file_hash().to_string();
    return true;
}

bool emule_upload_manager::add_completed_file(emule_task* task) {
    std::string key;
    upload_task_info entry;
    if (!make_entry(task, key, entry)) return false;
    // A file that is being uploaded right now stays shared, and the call succeeds without a
    // change. Otherwise its entry moves to the completed table, which save_list is not given: the
    // file is kept in the list through add_stopped_task.
    auto shared = _shared.find(key);
    if (shared != _shared.end()) {
        if (shared->second.task != nullptr) return true;
        _shared.erase(shared);
    }
    _completed.emplace(key, std::move(entry));
    offer_to_server();
    return true;
}

bool emule_upload_manager::add_stopped_task(emule_task* task) {
    std::string key;
    upload_task_info entry;
    if (!make_entry(task, key, entry)) return false;
    // Taken out of the completed table first, so that offered_files does not list the file twice.
    // If the file is shared already, emplace keeps the old entry with its running task and flags.
    _completed.erase(key);
    _shared.emplace(key, std::move(entry));
    save_list(_shared);
    return true;
}

bool emule_upload_manager::create_upload_task(const std::string& key) {
    auto it = _shared.find(key);
    if (it == _shared.end()) return false;
    upload_task_info& entry = it->second;
    if (entry.task != nullptr) return true;
    // The failed flag is not cleared by enabling the file; it lasts as long as the entry, so a
    // failed file is not tried again at each request.
    if (entry.failed || !entry.enabled) return false;
    ed2k_file_link link;
    if (!link.parse(entry.link_text)) {
        entry.failed = true;
        return false;
    }
    auto* task = new emule_download_task(link, entry.save_folder, entry.file_name, entry.cfg_folder,
                                         emule_task::kind_upload, this);
    // Set before the start, because on_task_ended finds the entry by this pointer and may be
    // called from inside start_now.
    entry.task = task;
    task->start_now();
    // The start may have failed inside start_now (the entry already knows).
    if (entry.task == nullptr) return false;
    // A start that failed without a report leaves the task with this method, which has returned
    // from start_now and can delete it directly.
    if (task->get_state() == emule_task::state_failed || task->get_run_status() == emule_download_task::run_stopped) {
        entry.task = nullptr;
        entry.failed = true;
        delete task;
        return false;
    }
    return true;
}

emule_download_task* emule_upload_manager::get_upload_task(const std::string& key) const {
    auto it = _shared.find(key);
    return it != _shared.end() ? it->second.task : nullptr;
}

bool emule_upload_manager::is_file_shared(const std::string& key) const {
    auto it = _shared.find(key);
    // True also when no upload task runs at the moment; get_upload_task tells that.
    return it != _shared.end() && it->second.enabled && !it->second.failed;
}

void emule_upload_manager::set_file_enabled(const std::string& key, bool enabled) {
    auto it = _shared.find(key);
    if (it == _shared.end()) return;
    // The flag is not part of the list file, so a file is enabled again after the list is next
    // loaded. Disabling ends a running upload at once but keeps the entry.
    it->second.enabled = enabled;
    if (!enabled) end_task(it->second);
}

void emule_upload_manager::remove_file(const std::string& key) {
    if (_started) {
        auto it = _shared.find(key);
        if (it == _shared.end()) return;
        end_task(it->second);
        _shared.erase(it);
        save_list(_shared);
        return;
    }
    // Before init the table is not loaded, so the change is made on the list file itself. It is
    // rewritten only if the key was there, and entries whose files are missing then drop out as
    // well.
    file_map shared;
    file_map dropped;
    load_list(shared, dropped);
    if (shared.erase(key) == 0) return;
    save_list(shared);
}

void emule_upload_manager::end_task(upload_task_info& entry) {
    emule_download_task* task = entry.task;
    if (task == nullptr) return;
    // Forgotten first: the task's own reports during its stop find no entry.
    entry.task = nullptr;
    // The task is deleted on return, so this must not be called from inside one of the task's own
    // reports; on_task_ended queues the deletion instead.
    task->stop_now(true);
    delete task;
}

// ---------------------------------------------------------------------------
// Events

void emule_upload_manager::on_timer(std::uint32_t timer_id) {
    if (timer_id != timer_idle_tasks) return;
    for (auto& [key, entry] : _shared) {
        if (entry.task == nullptr) continue;
        emule_source_list* sources = entry.task->get_source_list();
        // Only the task goes; the entry stays, so the loop remains valid and a later
        // create_upload_task can serve the file again. A task without a source list is left
        // running.
        if (sources != nullptr && sources->empty()) end_task(entry);
    }
}

void emule_upload_manager::on_task_ended(emule_download_task* task, std::uint32_t state) {
    // Other end states change nothing here, so the entry keeps its task.
    if (state != emule_task::state_failed) return;
    for (auto& [key, entry] : _shared) {
        if (entry.task != task) continue;
        entry.task = nullptr;
        entry.failed = true;
        // Deleted on a later turn: the task is inside its own stop now.
        _failed_tasks.push_back(task);
        // The own sink is made on its first use, so that a kernel without
        // failed uploads registers none.
        if (_sink_ptr == nullptr && _started) _sink_ptr = new thread_delegate_call();
        // With no sink, as when the manager is not started, the task waits in the queue until the
        // destructor deletes it.
        if (_sink_ptr != nullptr) _sink_ptr->post_call(this, &emule_upload_manager::delete_failed_tasks);
        return;
    }
}

void emule_upload_manager::delete_failed_tasks() {
    std::vector<emule_download_task*> doomed;
    // The queue is emptied before any task is deleted, so a report that adds to it meanwhile does
    // not disturb the loop. A second posted call may find it empty, which is harmless.
    doomed.swap(_failed_tasks);
    for (emule_download_task* task : doomed) delete task;
}

void emule_upload_manager::on_task_removed(emule_download_task* task) {
    // Only forgets the pointer and deletes nothing. The entry stays and can be given a new task.
    for (auto* map : {&_shared, &_completed})
        for (auto& [key, entry] : *map)
            if (entry.task == task) entry.task = nullptr;
}

void emule_upload_manager::get_task_object(emule_download_task*, IEmuleTask** out) {
    // Upload tasks have no object to hand out, so the caller gets null.
    if (out != nullptr) *out = nullptr;
}
