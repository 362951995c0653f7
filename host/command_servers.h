// kp_host servers: the instance's list of eD2k servers (HOME/module/
// server.met), through the kernel's server-list operations.
//
//   servers list                  name, address, users, files, priority and
//                                 state of each listed server, after a line
//                                 with the server link's state
//   servers add LINK              adds the server of an ed2k server link
//   servers remove ADDRESS        removes the server at a dotted address
//   servers priority ADDRESS N    sets its priority (0 normal, 1 preferred,
//                                 2 low)
//   servers connect [ADDRESS]     asks the kernel to connect to that server
//                                 (or to pick one), prints what the
//                                 operation answered, then waits up to
//                                 --give-up SECONDS (default 10) for the
//                                 server link to log in
#pragma once

#include "host/command_line.h"

// 0 done; 1 the kernel refused or failed (one line on stderr); 2 bad
// arguments.
int servers_command(const host_options& options);
