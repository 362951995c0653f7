#include "plugin/pelmora_plugin.h"

#include <gtest/gtest.h>

#include <string>

#include "com_class/kernel_control.h"
#include "platform/com/module_lock.h"
#include "platform/host_api/setting_store.h"
#include "platform/host_api/stat_collector.h"
#include "platform/host_api/travik.h"
#include "plugin/asyn_io_service.h"
#include "plugin/back_agent.h"
#include "plugin/charset_analyser.h"
#include "plugin/choke_dispatcher.h"
#include "plugin/debug_console.h"
#include "plugin/p2p_transfer_layer.h"
#include "plugin/qv_file_io_system.h"
#include "plugin/qv_interface_manager.h"
#include "plugin/upload_manager.h"
#include "runtime/setting.h"
#include "runtime/stat_data.h"
#include "unit/plugin/fake_host.h"
#include "unit/plugin/fake_multi_language.h"
#include "unit/runtime/fake_message_service.h"
#include "unit/runtime/fake_store.h"
#include "unit/runtime/kernel_files.h"

namespace {

// The plug-in as the host holds it: made, initialised, uninitialised, released.
class plugin_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the plug-in exists, so TearDown can compare against it and locks held
        // elsewhere in the process do not matter.
        locks_before = module_lock::count();
        plugin = new CPelmoraPlugin();
    }
    void TearDown() override {
        // Gives back the reference the plug-in was created with. The checks after it then show
        // that neither a module lock nor a host reference is left behind.
        static_cast<IPelmoraPlugin*>(plugin)->Release();
        EXPECT_EQ(module_lock::count(), locks_before);
        EXPECT_EQ(host.references(), 0u);
    }

    // Checks instance(), which is null when the holder itself is gone. A null service() is weaker:
    // it is also the answer of a living holder whose host had no such service.
    void expect_every_holder_cleared() {
        EXPECT_EQ(get_plugin_host(), nullptr);
        EXPECT_EQ(qv_interface_manager::instance(), nullptr);
        EXPECT_EQ(asyn_io_service::instance(), nullptr);
        EXPECT_EQ(qv_file_io_system::instance(), nullptr);
        EXPECT_EQ(back_agent::instance(), nullptr);
        EXPECT_EQ(debug_console::instance(), nullptr);
        EXPECT_EQ(p2p_transfer_layer::instance(), nullptr);
        EXPECT_EQ(upload_manager::instance(), nullptr);
        EXPECT_EQ(choke_dispatcher::service_holder::instance(), nullptr);
        EXPECT_EQ(setting::instance(), nullptr);
        EXPECT_EQ(stat_data::instance(), nullptr);
        EXPECT_FALSE(is_kernel_started());
    }

    std::int32_t locks_before = 0;
    // The host is a fixture member, so it is still alive when TearDown releases the plug-in.
    fake_host::plugin_host host;
    CPelmoraPlugin* plugin = nullptr;
};

TEST_F(plugin_fixture, a_host_without_services_gets_a_registered_host_api_and_empty_answers) {
    const kernel_files_removed kernel_files;
    ASSERT_EQ(plugin->Init(&host), 0);
    EXPECT_EQ(get_plugin_host(), &host);
    ASSERT_EQ(host.advised.size(), 1u);

    // The registered object is the host API object.
    ASSERT_EQ(host.registered.count(guid_to_string(IID_ITravik)), 1u);
    IUnknown* registered = host.registered[guid_to_string(IID_ITravik)];
    void* travik = nullptr;
    ASSERT_EQ(registered->QueryInterface(IID_ITravik, &travik), S_OK);
    EXPECT_EQ(travik, static_cast<void*>(static_cast<ITravik*>(registered)));
    static_cast<ITravik*>(travik)->Release();

    EXPECT_EQ(asyn_io_service::service(), nullptr);
    EXPECT_EQ(qv_file_io_system::service(), nullptr);
    EXPECT_EQ(p2p_transfer_layer::service(), nullptr);
    ASSERT_NE(p2p_transfer_layer::instance(), nullptr);
    EXPECT_EQ(p2p_transfer_layer::instance()->get_local_ip(), 0u);

    auto expect_empty_answers = [] {
        std::string peer_id = "stale";
        EXPECT_EQ(get_local_peer_id(), "");
        EXPECT_FALSE(read_local_peer_id(peer_id));
        EXPECT_EQ(peer_id, "");
        EXPECT_EQ(get_local_ip(), 0u);
        EXPECT_EQ(get_public_ip(), 0u);
        EXPECT_EQ(get_listen_port(), 0u);
        EXPECT_FALSE(is_firewalled());
        EXPECT_EQ(get_network_type(), 0u);
        std::uint32_t ipv4 = 1;
        std::uint16_t port = 1;
        EXPECT_FALSE(get_mapped_address(ipv4, port));
        EXPECT_EQ(ipv4, 0u);
        EXPECT_EQ(port, 0u);
        EXPECT_EQ(get_network_state(), 0u);
        EXPECT_EQ(qv_file_io_system::read(0, nullptr, range_record{0, 1}, 0), -1);
    };
    expect_empty_answers();

    // Events other than the statistics collector's, and a collector event
    // without a collector, are ignored.
    const GUID other = "{01234567-89AB-CDEF-0123-456789ABCDEF}"_guid;
    EXPECT_EQ(plugin->OnEvent(nullptr, nullptr), 0);
    EXPECT_EQ(plugin->OnEvent(&other, &host), 0);
    EXPECT_EQ(plugin->OnEvent(&IID_IStatCollector, nullptr), 0);
    EXPECT_EQ(plugin->OnEvent(&IID_IStatCollector, &host), 0);

    EXPECT_EQ(plugin->Uninit(), 0);
    EXPECT_TRUE(host.registered.empty());
    EXPECT_TRUE(host.advised.empty());
    expect_every_holder_cleared();
    expect_empty_answers();
}

// A sink face for the file forwarders.
class file_events : public fake_host::counted<IFileIoSystemEvents, IID_IFileIoSystemEvents> {
public:
    // The callbacks do nothing; the tests need an object that answers for IFileIoSystemEvents and
    // counts its references.
    HRESULT OnWriteDone(std::uint32_t, const file_io_ranges*) override { return S_OK; }
    HRESULT OnReadDone(std::uint32_t, const file_io_ranges*) override { return S_OK; }
    HRESULT OnReadFailed(std::uint32_t, const file_io_ranges*) override { return S_OK; }
    HRESULT OnFileError(std::int32_t, std::uint32_t) override { return S_OK; }
};

class full_host_fixture : public plugin_fixture {
protected:
    void SetUp() override {
        plugin_fixture::SetUp();
        host.offer(IID_IMultiLanguage2, &multi_language);
        host.offer(IID_IStatDataStore, &stats);
        host.offer(IID_ISettingStore, &settings);
        host.offer(IID_IAsynIoService, &io);
        host.offer(IID_IFileIoSystem, &files);
        host.offer(IID_IRangeDispatcherService, &dispatcher);
        host.offer(IID_IBackAgent, &agent);
        host.offer(IID_IDebugConsole, &console);
        host.offer(IID_IP2pTransferLayer, &transfer_layer);
        host.offer(IID_IUploadManager, &uploads);
        host.offer(IID_IChokeService, &choke);
        keep_kernel_files_in(settings, files_folder);
    }
    void TearDown() override {
        plugin_fixture::TearDown();
        EXPECT_EQ(io.references(), 0u);
    }

    temp_folder files_folder;
    // The fakes are members and outlive the plug-in, which TearDown releases before they are
    // destroyed.
    fake_multi_language multi_language;
    fake_stat_store stats;
    fake_setting_store settings;
    fake_message_service io;
    fake_host::file_io_system files;
    fake_host::range_dispatcher_service dispatcher;
    fake_host::back_agent agent;
    fake_host::debug_console console;
    fake_host::transfer_layer transfer_layer;
    fake_host::upload_manager uploads;
    fake_host::choke_service choke;
};

TEST_F(full_host_fixture, every_holder_holds_its_service_until_uninit) {
    const ULONG multi_language_before = multi_language.references();
    const ULONG settings_before = settings.references();
    const ULONG stats_before = stats.references();
    ASSERT_EQ(plugin->Init(&host), 0);

    EXPECT_EQ(asyn_io_service::service(), &io);
    EXPECT_EQ(qv_file_io_system::service(), &files);
    EXPECT_EQ(back_agent::service(), &agent);
    EXPECT_EQ(debug_console::service(), &console);
    EXPECT_EQ(p2p_transfer_layer::service(), &transfer_layer);
    EXPECT_EQ(upload_manager::service(), &uploads);
    EXPECT_EQ(setting::instance()->get(), &settings);
    EXPECT_EQ(stat_data::instance()->get(), &stats);
    multi_language.answer(936, 80);
    EXPECT_EQ(charset_analyser::instance().detect_code_page("\xC4\xE3\xBA\xC3"), 936u);
    // One reference each, the holder's; the range dispatcher is not kept.
    for (ULONG count : {files.references(), agent.references(), console.references(), uploads.references()})
        EXPECT_EQ(count, 1u);
    // The transfer layer also has the incoming-connection acceptor's.
    EXPECT_EQ(transfer_layer.references(), 2u);
    EXPECT_EQ(dispatcher.references(), 0u);
    EXPECT_EQ(multi_language.references(), multi_language_before + 1);
    EXPECT_EQ(settings.references(), settings_before + 1);
    EXPECT_EQ(stats.references(), stats_before + 1);
    // The choke service is fetched by its first user.
    EXPECT_EQ(choke.references(), 0u);
    EXPECT_EQ(choke_dispatcher::instance()->get(), &choke);
    EXPECT_EQ(choke.references(), 1u);
    // The kernel's global sink is registered with the held service.
    EXPECT_TRUE(is_kernel_started());
    EXPECT_EQ(io.registered(), 1u);

    EXPECT_EQ(plugin->Uninit(), 0);
    expect_every_holder_cleared();
    EXPECT_EQ(io.registered(), 0u);
    for (ULONG count : {files.references(), agent.references(), console.references(), transfer_layer.references(),
                        uploads.references(), choke.references(), dispatcher.references()})
        EXPECT_EQ(count, 0u);
    EXPECT_EQ(multi_language.references(), multi_language_before);
    EXPECT_EQ(settings.references(), settings_before);
    EXPECT_EQ(stats.references(), stats_before);
}

TEST_F(full_host_fixture, transfer_layer_queries_answer_the_host_and_keep_the_peer_id_once_it_is_known) {
    ASSERT_EQ(plugin->Init(&host), 0);
    // The kernel's start asked for the peer id (the local identity
    // announces it); the queries below start from an empty copy.
    forget_local_peer_id();
    // Init already raised this counter, so it is set back for the exact counts below.
    transfer_layer.peer_id_calls = 0;
    EXPECT_EQ(get_local_ip(), 0x0100007Fu);
    EXPECT_EQ(p2p_transfer_layer::instance()->get_local_ip(), 0x0100007Fu);
    EXPECT_EQ(get_public_ip(), 0x0200007Fu);
    EXPECT_EQ(get_listen_port(), 4662u);
    EXPECT_TRUE(is_firewalled());
    // S_FALSE is a success code, so the answer has to come from comparing with S_OK. The change
    // shows at once, which means this answer is not kept.
    transfer_layer.firewalled = S_FALSE;
    EXPECT_FALSE(is_firewalled());
    EXPECT_EQ(get_network_type(), 7u);
    EXPECT_EQ(get_network_state(), 3u);
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    EXPECT_TRUE(get_mapped_address(ipv4, port));
    EXPECT_EQ(ipv4, 0x0300007Fu);
    EXPECT_EQ(port, 14662u);
    // The mapping is asked for anew too, so the same call now fails.
    transfer_layer.mapped = false;
    EXPECT_FALSE(get_mapped_address(ipv4, port));

    // An empty peer id is asked for again; a known one is kept.
    transfer_layer.peer_id.clear();
    EXPECT_EQ(get_local_peer_id(), "");
    EXPECT_EQ(get_local_peer_id(), "");
    // Both calls reached the layer, since an empty id is not stored.
    EXPECT_EQ(transfer_layer.peer_id_calls, 2);
    transfer_layer.peer_id = "peer-0001";
    std::string peer_id;
    // The third request gets a real id, and from here on the stored copy is used.
    EXPECT_TRUE(read_local_peer_id(peer_id));
    EXPECT_EQ(peer_id, "peer-0001");
    transfer_layer.peer_id = "peer-0002";
    // The layer now has another id, but the copy answers: the counter stays at 3 on the next line.
    // The old id would remain until forget_local_peer_id or the like clears it.
    EXPECT_EQ(get_local_peer_id(), "peer-0001");
    EXPECT_EQ(transfer_layer.peer_id_calls, 3);

    // Every query fetches the layer anew and lets it go again: only the
    // holder's and the acceptor's references remain.
    EXPECT_EQ(transfer_layer.references(), 2u);
    EXPECT_EQ(plugin->Uninit(), 0);
}

TEST_F(full_host_fixture, file_forwarders_pass_their_arguments_and_need_a_sink_face) {
    ASSERT_EQ(plugin->Init(&host), 0);
    file_events sink;
    // Each record is a start and a length: the second covers 50 bytes from offset 200.
    const std::vector<range_record> ranges{{0, 100}, {200, 50}};
    // A successful open answers 5, which the later write, read and discard calls pass back as
    // their first argument.
    EXPECT_EQ(qv_file_io_system::open_file(&sink, 9728000, "/downloads/a.emule.qx", ranges, 1, 0), 5);
    EXPECT_EQ(files.last_call, "open 10");
    // The host must receive the sink's IFileIoSystemEvents face, so the pointers are compared as
    // that type.
    EXPECT_EQ(files.last_sink, static_cast<IFileIoSystemEvents*>(&sink));
    EXPECT_EQ(files.last_size, 9728000u);
    EXPECT_EQ(files.last_path, "/downloads/a.emule.qx");
    ASSERT_EQ(files.last_ranges.size(), 2u);
    EXPECT_EQ(files.last_ranges[1].start, 200u);
    // A reference taken while looking up the face has been given back by the time the call
    // returns.
    EXPECT_EQ(sink.references(), 0u);

    // A caller without a sink face gets no file, and the host is not asked.
    fake_host::debug_console no_sink;
    // Cleared so that a still empty text afterwards proves neither open reached the host.
    files.last_call.clear();
    EXPECT_EQ(qv_file_io_system::open_file(&no_sink, 1, "x", {}, 0, 1), -1);
    EXPECT_EQ(qv_file_io_system::open_created_file(&no_sink, 1), -1);
    EXPECT_EQ(files.last_call, "");

    EXPECT_EQ(qv_file_io_system::open_created_file(&sink, 77), 5);
    EXPECT_EQ(files.last_size, 77u);
    EXPECT_EQ(qv_file_io_system::write(5, "abc", range_record{10, 3}), S_OK);
    EXPECT_EQ(files.last_start, 10u);
    EXPECT_EQ(files.last_length, 3u);
    // The host's byte count is passed through unchanged: 3 here, then 0 below, which differs from
    // the -1 of a missing service.
    files.read_answer = 3;
    char buffer[3];
    EXPECT_EQ(qv_file_io_system::read(5, buffer, range_record{4, 3}, 0), 3);
    files.read_answer = 0;
    EXPECT_EQ(qv_file_io_system::read_for_check(5, buffer, range_record{8, 3}), 0);
    EXPECT_EQ(files.last_call, "read_for_check");
    EXPECT_EQ(files.last_start, 8u);
    EXPECT_EQ(qv_file_io_system::discard_ranges(5, ranges), S_OK);
    EXPECT_EQ(files.last_ranges.size(), 2u);
    EXPECT_EQ(qv_file_io_system::reopen_file(5, "/downloads/a", {}, 0, 1), S_OK);
    EXPECT_EQ(files.last_path, "/downloads/a");
    EXPECT_EQ(plugin->Uninit(), 0);
}

TEST_F(full_host_fixture, a_second_init_keeps_the_holders_made_once_and_replaces_the_others) {
    ASSERT_EQ(plugin->Init(&host), 0);
    fake_setting_store other_settings;
    fake_host::back_agent other_agent;
    fake_host::upload_manager other_uploads;
    host.offer(IID_ISettingStore, &other_settings);
    host.offer(IID_IBackAgent, &other_agent);
    host.offer(IID_IUploadManager, &other_uploads);
    ASSERT_EQ(plugin->Init(&host), 0);
    EXPECT_EQ(setting::instance()->get(), &settings);
    EXPECT_EQ(upload_manager::service(), &uploads);
    EXPECT_EQ(back_agent::service(), &other_agent);
    EXPECT_EQ(agent.references(), 0u);
    EXPECT_EQ(other_uploads.references(), 0u);
    EXPECT_EQ(host.registered.size(), 1u);
    EXPECT_EQ(plugin->Uninit(), 0);
    EXPECT_EQ(other_agent.references(), 0u);
    EXPECT_EQ(other_settings.references(), 1u);
}

}  // namespace
