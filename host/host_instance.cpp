/*
 * Brings the kernel module to life inside a set of host services and takes it down again. open()
 * fills the stores, start() builds the services from them, offers them through the host object and
 * then runs the plug-in's Init on the loop thread, and stop() undoes this. Between Init and
 * Uninit, other threads hand work to the kernel through call_on_kernel_thread(). _initialised
 * marks that span; the pointers and the thread handle tell stop() how far a start got, so it also
 * clears up after one that failed.
 */
#include "host/host_instance.h"

#include <cstdio>
#include <cstdlib>

#include "host/host_settings.h"
#include "host/services/asyn_io_service.h"
#include "host/services/choke_service.h"
#include "host/services/connect_info_imp.h"
#include "host/services/file_io_system.h"
#include "host/services/host_log.h"
#include "host/services/multi_language_imp.h"
#include "host/services/p2p_transfer_layer_imp.h"
#include "host/services/plugin_host_imp.h"
#include "host/services/range_dispatcher.h"
#include "host/services/setting_store_imp.h"
#include "host/services/speed_limiter_imp.h"
#include "host/services/upload_scheduler.h"
#include "host/services/value_store.h"
#include "host/verbose_io_service.h"
#include "platform/host_api/connect_info.h"
#include "platform/host_api/travik.h"

#ifndef KP_BUILT_PLUGIN
#define KP_BUILT_PLUGIN ""
#endif

namespace {

// Offers `object` (one reference, which this takes over) as a service.
template <typename Interface>
void offer(CPelmoraPluginHost* host, const IID& iid, Interface* object) {
    // A service that could not be made is left out. The Release gives up the creator's reference,
    // so the host object's own is what keeps the service alive.
    if (object == nullptr) return;
    host->offer_service(iid, object);
    object->Release();
}

// The upload rate factors that a maker's server pushes into the statistics
// store (the kernel's rate is factor * factor * 1000 bytes per second,
// capped at 2147483647). This host has no such server and limits uploads
// only by host.max_upload_rate, so it pushes the factor that means no limit
// to each peer, where the store holds none yet.
constexpr std::int64_t unlimited_rate_factor = 46341;
constexpr const char* upload_rate_factors[] = {"emule_udr", "emule_sudr", "emule_pudr"};

// 46341 * 46341 is 2147488281, which passes the cap of 2147483647 even before the factor 1000,
// while 46340 * 46340 is 2147395600 and does not.
void push_upload_rate_factors(value_store& stats) {
    for (const char* key : upload_rate_factors) {
        std::int64_t stored = 0;
        // Only a missing key is filled: a stored factor, or a read that failed in another way,
        // leaves the store as it is.
        if (stats.get_int("emule", key, stored) != store_e_not_found) continue;
        if (SUCCEEDED(stats.set_int("emule", key, unlimited_rate_factor)))
            host_log::write(std::string("stat_data: emule.") + key + " = " + std::to_string(unlimited_rate_factor));
    }
}

}  // namespace

// _options is a reference, so `options` must outlive the instance.
host_instance::host_instance(const host_options& options) : _options(options) {}

// After an explicit stop() this finds the flag cleared and the pointers null. The members go after
// it in reverse order, so _home, and with it the lock, outlasts the instance's hold on the stores.
host_instance::~host_instance() {
    std::string ignored;
    stop(ignored);
}

bool host_instance::open(std::string& error) {
    const bool plugin_given = !_options.plugin.empty();
    const std::string plugin = plugin_given ? _options.plugin : std::string(KP_BUILT_PLUGIN);
    if (!_home.prepare(_options.home, plugin, plugin_given, error)) return false;

    // Each instance has a common data folder of its own, unless the caller
    // chose one. Set before any thread runs.
    const char* data_dir = std::getenv("KP_DATA_DIR");
    if (data_dir == nullptr || *data_dir == '\0') ::setenv("KP_DATA_DIR", _home.data_folder().c_str(), 1);

    _database = store_database::open(_home.settings_path(), error);
    if (!_database) return false;
    _settings = value_store::open(_database, "settings", error);
    if (!_settings) return false;
    _stats = value_store::open(_database, "stat_data", error);
    if (!_stats) return false;
    push_upload_rate_factors(*_stats);
    if (_settings->skipped_rows() + _stats->skipped_rows() != 0)
        host_log::write("settings.sqlite: " + std::to_string(_settings->skipped_rows() + _stats->skipped_rows()) +
                        " malformed row(s) skipped");

    const host_setting_key& port_key = host_key_of(host_setting_id::listen_port);
    for (const setting_assignment& assignment : _options.settings) {
        // With 0 given first and 5000 after it, 5000 is stored and used. The other way round 5000
        // is stored, but this run takes any free port.
        if (assignment.section == port_key.section && assignment.key == port_key.key) {
            // A later --set of the port takes over from an earlier one.
            _any_free_port = assignment.number == 0;
            if (_any_free_port) {
                host_log::write("settings: host.listen_port = 0 (from --set): any free port for this run, not stored");
                continue;
            }
        }
        HRESULT hr = S_OK;
        switch (assignment.type) {
        case setting_assignment::kind::integer:
            hr = _settings->set_int(assignment.section, assignment.key, assignment.number);
            break;
        case setting_assignment::kind::boolean:
            hr = _settings->set_bool(assignment.section, assignment.key, static_cast<std::int32_t>(assignment.number));
            break;
        case setting_assignment::kind::text:
            hr = _settings->set_string(assignment.section, assignment.key, assignment.text);
            break;
        }
        if (FAILED(hr)) {
            error = "cannot write the setting " + assignment.section + "." + assignment.key + " to " +
                    _home.settings_path() + " (" + hresult_text(hr) + ")";
            return false;
        }
        host_log::write("settings: " + assignment.section + "." + assignment.key + " = " + assignment.text +
                        " (from --set)");
    }
    return true;
}

bool host_instance::start(std::string& error) {
    if (!_module.load(_home.module_path(), error)) return false;

    // _io comes first because the services below are built on it; without the network option it is
    // held to loopback.
    _io = std::make_unique<host_io_service>(_options.network ? network_policy::allow_network
                                                             : network_policy::loopback_only);
    _io->set_local_address(_options.address_ipv4);
    _files = std::make_unique<host_file_io_system>(*_io);

    _host_ptr = CPelmoraPluginHost::create();
    IAsynIoService* io_face = _io->service();
    if (_options.verbose) {
        offer(_host_ptr, IID_IAsynIoService, create_verbose_io_service(io_face));
    } else {
        // _io owns this face, so it goes in without the Release that offer() does for objects made
        // here.
        _host_ptr->offer_service(IID_IAsynIoService, io_face);
    }
    _host_ptr->offer_service(IID_IFileIoSystem, _files->service());

    ISettingStore* settings = nullptr;
    create_setting_store(_settings, &settings);
    offer(_host_ptr, IID_ISettingStore, settings);
    IStatDataStore* stats = nullptr;
    create_stat_data_store(_stats, &stats);
    offer(_host_ptr, IID_IStatDataStore, stats);

    IP2pTransferLayer* transfer_layer = nullptr;
    std::string listen_error;
    transfer_layer_config layer_config = read_transfer_layer_config(_options.address_ipv4, *_settings, *_stats);
    if (_any_free_port) layer_config.listen_port = 0;
    create_p2p_transfer_layer(*_io, layer_config, &transfer_layer, listen_error);
    // Offered before the error check so that the reference is handed over on failure too; stop()
    // then lets go of it with the host object.
    offer(_host_ptr, IID_IP2pTransferLayer, transfer_layer);
    if (!listen_error.empty()) {
        error = listen_error;
        return false;
    }

    IMultiLanguage2* detector = nullptr;
    create_multi_language(&detector);
    offer(_host_ptr, IID_IMultiLanguage2, detector);

    IRangeDispatcherService* dispatcher = nullptr;
    kp_host_dispatch::create_range_dispatcher_service(_io->service(), kp_host_dispatch::range_dispatcher_settings{},
                                                      &dispatcher);
    offer(_host_ptr, IID_IRangeDispatcherService, dispatcher);

    _choke = std::make_unique<host_choke_service>(*_io, read_choke_service_options(*_settings));
    _host_ptr->offer_service(IID_IChokeService, _choke->service());
    _uploads = std::make_unique<host_upload_scheduler>(*_io, read_upload_scheduler_options(*_settings));
    _host_ptr->offer_service(IID_IUploadManager, _uploads->service());

    // The message objects: each prints what it receives (server messages
    // and warnings always, the rest with -v).
    _host_ptr->offer_class(CLSID_ConnectInfo, [](const IID& iid, void** out) {
        return CConnectInfo::create(iid, out, [](const host_message& message) {
            const std::string line = host_message_line(message);
            if (host_message_always_shown(message))
                std::fprintf(stderr, "kp_host: %s\n", line.c_str());
            else
                host_log::write("message: " + line);
        });
    });

    ISpeedLimiterGroup* group = nullptr;
    if (SUCCEEDED(kp_host_io::create_speed_limiter_group(&group)) && group != nullptr) {
        _host_ptr->offer_speed_limiter_group(ID_DefaultSpeedLimiterGroup, group);
        group->Release();
    }

    // The plug-in is made once the services are on offer and before the loop thread exists, so a
    // failure here leaves no thread to join.
    _plugin_ptr = _module.create_plugin(error);
    if (_plugin_ptr == nullptr) return false;

    // The thread holds a bare pointer, so _io may be reset only after stop() has joined it.
    _loop = std::thread([io = _io.get()] { io->run(); });
    // The kernel thread is the loop thread: Init runs there.
    _io->call([this] { _plugin_ptr->Init(_host_ptr); });
    // Until now travik() answers null and call_on_kernel_thread() does nothing; stop() runs Uninit
    // only when this is set.
    _initialised = true;
    return true;
}

ITravik* host_instance::travik() const {
    if (_host_ptr == nullptr || !_initialised) return nullptr;
    IUnknown* registered = nullptr;
    if (FAILED(_host_ptr->registered_interface(IID_ITravik, &registered)) || registered == nullptr) return nullptr;
    void* face = nullptr;
    const HRESULT hr = registered->QueryInterface(IID_ITravik, &face);
    // The registered pointer is needed only for the query, which gives the caller a reference of
    // its own to release.
    registered->Release();
    return SUCCEEDED(hr) ? static_cast<ITravik*>(face) : nullptr;
}

// Asks the transfer layer, since the settings may name another port: with --set host.listen_port=0
// the stored one is not in use.
std::uint16_t host_instance::listen_port() const {
    if (_host_ptr == nullptr) return 0;
    void* service = nullptr;
    if (FAILED(_host_ptr->GetService(IID_IP2pTransferLayer, &service)) || service == nullptr) return 0;
    auto* layer = static_cast<IP2pTransferLayer*>(service);
    std::uint16_t port = 0;
    layer->GetListenPort(&port);
    layer->Release();
    return port;
}

void host_instance::call_on_kernel_thread(const std::function<void()>& work) {
    if (_io && _initialised) _io->call(work);
}

// Has to run after the loop thread has ended and the plug-in is released; what is still registered
// then was left behind, and is logged before clear() drops it.
void host_instance::release_host_objects() {
    if (_host_ptr != nullptr) {
        for (const IID& iid : _host_ptr->registered_ids())
            host_log::write("still registered after Uninit: " + host_log::id_name(iid));
        if (_host_ptr->advised_count() != 0) host_log::write("an event sink is still advised after Uninit");
        _host_ptr->clear();
        _host_ptr->Release();
        _host_ptr = nullptr;
    }
    // The services let go of the kernel's sinks (module code) here, before
    // the module can go.
    _uploads.reset();
    _choke.reset();
    _files.reset();
    // Last, since the three objects above were built with a reference to it.
    _io.reset();
}

bool host_instance::stop(std::string& error) {
    if (_initialised) {
        // Uninit needs the loop still running, so it comes before _io->stop().
        _io->call([this] { _plugin_ptr->Uninit(); });
        _initialised = false;
    }
    if (_io) _io->stop();
    if (_loop.joinable()) _loop.join();
    if (_plugin_ptr != nullptr) {
        // With the thread joined, no loop work can be inside the plug-in when its reference goes.
        _plugin_ptr->Release();
        _plugin_ptr = nullptr;
    }
    release_host_objects();
    // Comes after all host objects are released, so that only objects the module itself still
    // holds can refuse it; unloading then would pull the code from under them.
    if (!_module.unload()) {
        error = "the module still holds objects after Uninit (DllCanUnloadNow answered S_FALSE); it stays loaded";
        return false;
    }
    return true;
}
