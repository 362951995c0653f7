// One running kp_host instance: its home, its stores, the host services and
// the host object, the loop thread (the kernel thread), and the kernel
// module with its plug-in.
//
// open() prepares the home and the stores and writes the --set values;
// start() loads the module, makes the plug-in, starts the loop thread and
// runs Init on it; stop() runs Uninit on the loop thread, stops the loop,
// lets go of the plug-in and of every host object, and unloads the module
// when it holds no object any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/command_line.h"
#include "host/host_home.h"
#include "host/plugin_module.h"

class CPelmoraPluginHost;
class host_choke_service;
class host_file_io_system;
class host_io_service;
class host_upload_scheduler;
class store_database;
class value_store;
struct IPelmoraPlugin;
struct ITravik;

class host_instance {
public:
    explicit host_instance(const host_options& options);
    // Stops what is still running.
    ~host_instance();
    host_instance(const host_instance&) = delete;
    host_instance& operator=(const host_instance&) = delete;

    // Each is false with a one-line reason in `error`.
    bool open(std::string& error);
    bool start(std::string& error);
    // False when the module still held objects after Uninit (it then stays
    // loaded).
    bool stop(std::string& error);

    const host_home& home() const { return _home; }

    // The ITravik face that the module registered with the host at Init,
    // referenced for the caller; null before the start, after the stop, or
    // when the module registered none.
    ITravik* travik() const;

    // The TCP port the transfer layer listens on; 0 before the start.
    std::uint16_t listen_port() const;

    // Runs `work` on the loop thread (the kernel thread) and returns when it
    // has run; nothing while the instance does not run.
    void call_on_kernel_thread(const std::function<void()>& work);

    // Syncs every file written since its last sync now, on the loop thread
    // (host_file_io_system::sync_now); nothing while the instance does not
    // run.
    void sync_files();

private:
    void release_host_objects();

    const host_options& _options;
    host_home _home;
    std::shared_ptr<store_database> _database;
    std::shared_ptr<value_store> _settings;
    std::shared_ptr<value_store> _stats;
    std::unique_ptr<host_io_service> _io;
    std::unique_ptr<host_file_io_system> _files;
    std::unique_ptr<host_choke_service> _choke;
    std::unique_ptr<host_upload_scheduler> _uploads;
    CPelmoraPluginHost* _host_ptr = nullptr;
    plugin_module _module;
    IPelmoraPlugin* _plugin_ptr = nullptr;
    std::thread _loop;
    bool _initialised = false;
    // --set host.listen_port=0: any free port for this run; the stored port
    // stays, so that links printed earlier keep working.
    bool _any_free_port = false;
};
