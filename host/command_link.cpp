/*
 * Turns one local file into an ed2k link on stdout. A single hash_file call supplies the size,
 * file hash, AICH root and part hashes, and the link's name is the last component of the path.
 * When hashing stops early, its reason goes to stderr and its result picks the exit code.
 */
#include "host/command_link.h"

#include <cstdio>
#include <string>

#include "host/file_hashes.h"
#include "task/ed2k_file_link.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

int fail(const std::string& reason, int code) {
    std::fprintf(stderr, "kp_host: link: %s\n", reason.c_str());
    return code;
}

// "dir/a.iso" gives "a.iso"; a path without a slash is returned whole.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int link_command(const host_options& options) {
    if (options.arguments.size() != 1) return fail("takes one FILE; try 'kp_host link FILE'", exit_usage);
    const std::string& path = options.arguments[0];

    file_hashes hashes;
    std::string error;
    switch (hash_file(path, hashes, error)) {
        case file_hash_result::done: break;
        case file_hash_result::read_failed:
        case file_hash_result::changed: return fail(error, exit_failure);
        default: return fail(error, exit_usage);
    }

    ed2k_file_link link(base_name(path), hashes.size, hashes.file_hash.data());
    link.set_aich_hash(hashes.aich_root.data());
    link.set_part_hashes(hashes.part_hashes);
    std::uint32_t flags = ed2k_file_link::with_aich_hash;
    // The flag is set only when there are part hashes to write.
    if (!hashes.part_hashes.empty()) flags |= ed2k_file_link::with_part_hashes;
    std::string text;
    link.to_string(text, flags);
    std::printf("%s\n", text.c_str());
    return exit_ok;
}
