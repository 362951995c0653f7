#include "com_class/emule_interface_helper.h"

#include "runtime/kernel_control.h"
#include "runtime/setting_accessors.h"

emule_interface_helper& emule_interface_helper::instance() {
    static emule_interface_helper helper;
    return helper;
}

void emule_interface_helper::connect_server(std::int32_t key) {
    ++_connect_server_runs;
    if (!is_kernel_started()) start_kernel();
    if (!is_ed2k_enable()) return;
    if (key == 0) {
        // The server link picks a server and connects (automatic
        // connection); the server link is not part of this build yet.
    } else {
        // The key names a server of the server list by its address; the
        // list holds no servers in this build, so no server has the key.
        return;
    }
    mark_first_connect_posted();
}
