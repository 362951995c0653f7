// kp_host share FILE...: makes local files available to other eMule peers
// and serves them until SIGINT or SIGTERM.
//
// For a file the kernel does not hold yet, share makes a download task of
// the file's link (with its part hashes and AICH root) in the instance's
// shared folder (HOME/shared), feeds the file's bytes through the task's
// data output as the host's other transfer methods feed a task, lets the
// kernel verify and complete it, and stops it, so that the kernel's upload
// manager shares the file. A file already complete in that folder is
// shared as it is. For each file it prints the file's ed2k link with this
// instance (--address and the listen port) as its source, then
// "kp_host: sharing N file(s) at ADDRESS:PORT; stop with Ctrl-C".
#pragma once

#include "host/command_line.h"

// 0 after a stop by signal; 2 with one line on stderr for bad input (no
// FILE, a missing, unreadable or empty file, two files of one name); 1 with
// one line when the kernel cannot start or does not take a file.
int share_command(const host_options& options);
