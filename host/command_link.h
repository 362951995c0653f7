// kp_host link FILE: prints the ed2k link of a local file, with its part
// hashes (from 9728000 bytes on) and its AICH root, as the kernel writes
// links. The hashes come from one pass over the file.
#pragma once

#include "host/command_line.h"

// 0 after printing the link; 2 with one line on stderr for bad input (no
// FILE, a missing or unreadable file, a folder, a size no link can name);
// 1 when reading fails midway or the file changes while it is read.
int link_command(const host_options& options);
