// asyn_open_file: starts the creation of a file of a given size through the
// host's asynchronous I/O service. The creation completes on the
// operation's handler (error 0 when the file exists with its length); the
// file's reads and writes then go through qv_file_io_system.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/asyn_io_operation.h"

// Throws file_exception "createfile error" when the creation cannot start.
void asyn_open_file(asyn_io_operation* operation, std::uint64_t size, std::string_view path);
