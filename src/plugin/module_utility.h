// Module-level utilities that depend only on the process the module runs in:
// the module's own folder and file name, the host executable's folder, the
// common data folder and the build number. Folders end in '/'.
#pragma once

#include <cstdint>
#include <string>

// The folder of the loaded module (found from the address of its own code),
// ending in '/'; empty when it cannot be found. A module reached through a
// symbolic link lies in the link's folder.
std::string get_module_folder();

// The module's file name without its folder ("libkp_plugin.so"); empty when
// it cannot be found.
std::string get_module_file_name();

// The folder of the host process's executable, ending in '/'; empty when the
// process gives none.
std::string get_host_exe_folder();

// The kernel's data folder, ending in '/': the common data folder, then
// "Morvane Network/", then "Pelmora/". The common data folder is $KP_DATA_DIR
// when it is set and not empty, else $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share, else /tmp. When `create` is true every
// missing level on the way (the common folder and its missing parents
// included) is created with mode 0700; when false nothing is created. The
// path is returned whether or not the folders exist.
std::string get_data_folder(bool create);

// The fourth field of the module's file version: the build number.
std::uint16_t get_build_number();
