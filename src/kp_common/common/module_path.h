// The path of the loaded module: the object file that holds the kernel's
// code. A kernel linked into a program (the unit tests) is that program.
#pragma once

#include <filesystem>

// The executable of this process (/proc/self/exe); empty when it cannot be
// read.
std::filesystem::path executable_path();

// The module's path, found once from the address of its own code and kept.
// A relative name is made absolute without resolving symbolic links, so that
// a link to the module keeps its own folder. Empty when it cannot be found.
const std::filesystem::path& module_path();
