// kp_host list, remove and unshare: what an instance holds, through the
// host API.
//   list          the downloads that get started in the home (name, size,
//                 bytes done, state, where their files are) and the files
//                 the kernel shares (path, enabled, sources, upload speed)
//   remove LINK|HASH
//                 deletes a download's temporary data file and its
//                 configuration file (DeleteDownloadFiles) and its record
//   unshare FILE  stops sharing FILE (a path the list shows, or the name
//                 of a file given to share): disables it (SetFileEnabled),
//                 removes it from the kernel's upload list and deletes the
//                 copy in HOME/shared/
// Each starts the kernel of the home for the time it takes; a home whose
// kernel runs in another kp_host is refused as in use.
#pragma once

#include "host/command_line.h"

// 0 done; 1 with one line on stderr when the kernel cannot start or the
// operation fails (nothing to remove, a file not shared); 2 for arguments.
int list_command(const host_options& options);
int remove_command(const host_options& options);
int unshare_command(const host_options& options);
