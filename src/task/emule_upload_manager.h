// emule_upload_manager: the files the kernel shares after they were
// downloaded completely, and "emule_upload_list.dat", the list of them
// across runs. When a peer asks for a shared file it makes an upload-only
// emule_download_task (kind 2) that serves the peer; every 60000 ms it ends
// the upload tasks that no peer uses.
//
// The list file lies in the kernel's data folder (mode 0700). It is read
// only when that folder and the file belong to this user, and written in
// one step (atomic_file_writer, mode 0600) whenever a shared file is added
// or removed. Layout, integers little-endian: a u32 count of the bytes that
// follow, then per entry five strings (u16 byte count and the bytes): link
// text, an always-empty string, save folder, configuration folder, file
// name. The reader is bounded: a length beyond the file, a string of more
// than max_string_bytes, a truncated entry or a link that does not parse
// skip what is bad and keep what came before; nothing read throws out of
// the kernel's start. At most max_shared_files entries are kept.
//
// The host's module control hears of the module "travik.dll": with 2000 at
// the start, and at the stop with 2000 when files are shared and -1 when
// none are.
//
// One instance, made at kernel start (create) and deleted at kernel stop
// (destroy). Kernel thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "emule/emule_server_link.h"
#include "kad/kademlia_listener.h"
#include "kp_common/common/singleton.h"
#include "runtime/timeout_handler.h"
#include "task/ed2k_file_link.h"
#include "task/emule_download_task_listener.h"

class emule_download_task;
class emule_task;
class thread_delegate_call;

class emule_upload_manager : public timeout_handler,
                             public kademlia_listener,
                             public emule_download_task_listener,
                             public singleton2<emule_upload_manager> {
public:
    static constexpr std::uint32_t timer_idle_tasks = 0;
    static constexpr std::uint32_t idle_check_period_ms = 60000;
    static constexpr std::size_t max_shared_files = 200;
    // The longest string of an entry; a longer one ends the reading.
    static constexpr std::size_t max_string_bytes = 10239;
    // The largest list file read; a larger one is read up to this size.
    static constexpr std::size_t max_list_bytes = 64u << 20;

    struct upload_task_info {
        std::string link_text;
        // Always written empty.
        std::string second;
        std::string save_folder;
        std::string cfg_folder;
        std::string file_name;
        // Owned; null when no upload task runs.
        emule_download_task* task = nullptr;
        bool failed = false;
        bool enabled = true;
    };
    // Keyed by the 16 hash bytes as a string, in byte order.
    using file_map = std::map<std::string, upload_task_info>;

    // The one instance (singleton2): the kernel's start makes it with
    // instance(); the others reach it with existing(), null before the start
    // and after destroy.

    emule_upload_manager();
    ~emule_upload_manager() override;
    emule_upload_manager(const emule_upload_manager&) = delete;
    emule_upload_manager& operator=(const emule_upload_manager&) = delete;

    void init();
    void uninit();
    bool is_started() const { return _started; }

    bool add_completed_file(emule_task* task);
    bool add_stopped_task(emule_task* task);
    bool create_upload_task(const std::string& key);
    emule_download_task* get_upload_task(const std::string& key) const;
    bool is_file_shared(const std::string& key) const;
    void set_file_enabled(const std::string& key, bool enabled);
    void remove_file(const std::string& key);

    const file_map& get_shared_files() const { return _shared; }
    const file_map& get_completed_files() const { return _completed; }

    // The list file: the setting's name in the data folder.
    static std::string get_list_path();
    // Reads the list into the maps (both cleared first): entries whose data
    // and configuration files exist go to `shared`, the others to
    // `dropped`. Returns the number of shared entries.
    static std::size_t load_list(file_map& shared, file_map& dropped);
    // The same, taking over a list left in `exe_folder` (ends in '/'; empty
    // for none) in place of the host executable's folder.
    static std::size_t load_list(file_map& shared, file_map& dropped, const std::string& exe_folder);
    static bool save_list(const file_map& shared);

    // The same over an explicit file. `check_owner` refuses a file or a
    // folder that is not this user's.
    static std::size_t load_list_file(const std::string& path, bool check_owner, file_map& shared, file_map& dropped);
    static bool save_list_file(const std::string& path, const file_map& shared);
    // The bytes of a list (what save writes) and their parse.
    static std::string encode_list(const file_map& shared);
    static void decode_list(std::string_view bytes, file_map& shared, file_map& dropped);

    // timeout_handler
    void on_timer(std::uint32_t timer_id) override;
    // kademlia_listener: once Kad connects, every shared file is published
    // as a source of this client (a source search that asks for no
    // sources).
    void on_connected() override;
    // emule_download_task_listener
    void on_task_started(emule_download_task*) override {}
    void on_task_ended(emule_download_task* task, std::uint32_t state) override;
    void on_task_removed(emule_download_task* task) override;
    void get_task_object(emule_download_task*, IEmuleTask** out) override;

private:
    // Tells the host's module control (reached through the host object's
    // second face; a host without one is not told) the module's time-out.
    static void tell_module_control(std::int32_t timeout);
    static bool make_entry(emule_task* task, std::string& key, upload_task_info& entry);
    // Stops (not handing it back here) and deletes the entry's task.
    static void end_task(upload_task_info& entry);
    // Publishes every shared file through Kad.
    void publish_to_kad();
    bool _kad_joined = false;
    // Deletes the tasks that failed (posted after their stop).
    void delete_failed_tasks();

    file_map _shared;
    file_map _completed;
    bool _started = false;
    thread_delegate_call* _sink_ptr = nullptr;

    // A login to a server offers every shared and completed file.
    class server_events : public emule_server_listener {
    public:
        explicit server_events(emule_upload_manager& owner) : _owner(owner) {}
        void on_connected(const std::string& address, std::uint16_t port) override;

    private:
        emule_upload_manager& _owner;
    };
    server_events _server_events{*this};
    bool _listening = false;

public:
    // The files offered on a login: the shared ones and those completed
    // this run.
    std::vector<server_offer_file> offered_files() const;
    // Offers them, when the server link is logged in.
    void offer_to_server() const;
    std::vector<emule_download_task*> _failed_tasks;
};
