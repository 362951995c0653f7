#include "com_class/emule_interface_helper.h"

#include "com_class/kernel_control.h"
#include "emule/emule_server_link.h"
#include "emule/emule_servers_list.h"
#include "platform/host_api/resource_reporter.h"
#include "plugin/qv_interface_manager.h"
#include "runtime/setting_accessors.h"
#include "task/emule_upload_manager.h"

emule_interface_helper& emule_interface_helper::instance() {
    static emule_interface_helper helper;
    return helper;
}

void emule_interface_helper::connect_server(std::int32_t key) {
    ++_connect_server_runs;
    if (!is_kernel_started()) start_kernel();
    if (!is_ed2k_enable()) return;
    if (key == 0) {
        // The server link picks a server and connects.
        emule_server::instance()->auto_connect();
    } else {
        // The key names a listed server by its address.
        const auto server_key = static_cast<std::uint32_t>(key);
        const emule_server_entry* entry = emule_servers_list::instance().find_server(server_key);
        if (entry == nullptr) return;
        emule_server::instance()->connect(entry->ip != 0 ? entry->ip : server_key, entry->port);
    }
    mark_first_connect_posted();
}

std::int32_t emule_interface_helper::delete_download(std::string temp_path, std::string file_hash) {
    if (IPelmoraPluginHost* host = get_plugin_host(); host != nullptr) {
        void* object = nullptr;
        if (SUCCEEDED(host->GetObject(IID_IResourceReporter, &object)) && object != nullptr) {
            auto* reporter = static_cast<IResourceReporter*>(object);
            if (temp_path.size() <= UINT32_MAX)
                reporter->ReportText(static_cast<std::uint32_t>(temp_path.size()), temp_path.data());
            reporter->Release();
        }
    }
    if (emule_upload_manager* manager = emule_upload_manager::existing(); manager != nullptr)
        manager->remove_file(file_hash);
    return 0;
}
