// kp_host get LINK [--out DIR] [--give-up SECONDS]: downloads the file an
// ed2k file link names into DIR (default: the current folder) through the
// kernel, shows its progress (a progress line on a terminal, a plain line
// every few seconds otherwise), checks the finished file against the link's
// hashes and exits.
//
// A download of the same link that an earlier get left behind (in the same
// home and folder) resumes.
#pragma once

#include "host/command_line.h"

// 0 when the file is complete and verified; 2 with one line on stderr for
// bad input (no LINK, a broken link, a missing or unwritable folder); 1
// with one line for a failure while running (no room on the disk, no
// source reached or delivering, the task failed, the file does not match
// the link, SIGINT or SIGTERM).
int get_command(const host_options& options);
