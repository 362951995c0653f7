// kp_host kad bootstrap ADDRESS:PORT: adds a first Kad contact to the
// instance's nodes.dat (HOME/module/nodes.dat) before the kernel starts, so
// that the kernel, started later with emule.kad_enable=1, sends it a
// bootstrap request. The file is written by the host's own codec of the
// contact-file layout:
//   u32 0, u32 version, u32 count, then records of
//   id (16), IPv4 (u32, host byte order), UDP port (u16), TCP port (u16),
//   Kad version (u8) [version 2 adds UDP key u32 + u32 and verified u8].
// A version 1 or 2 file gets the record appended (its count raised); a
// missing or other file is replaced by a version 1 file of the one record.
// The contact is written with Kad version 8 and TCP port 0.
#pragma once

#include <cstdint>
#include <string>

#include "host/command_line.h"

// The bytes of `existing` (empty when there is none) with a contact of
// IPv4 `ip` (host byte order) and `udp_port` added.
std::string add_kad_bootstrap_contact(const std::string& existing, std::uint32_t ip, std::uint16_t udp_port);

// 0 written; 1 the file cannot be written; 2 for arguments.
int kad_command(const host_options& options);
