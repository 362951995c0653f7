// Fuzz target for server.met: the bytes of a file go through the server
// list's reader. Besides not crashing, nothing may be listed under address
// 0, whatever was read must save, and that file must read back to the same
// list and save again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emule/emule_servers_list.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emule_servers_list list;
    list.load_bytes(data, size);
    check(list.find_server(0) == nullptr);
    const std::string saved = list.save_bytes();
    check(saved.size() >= 5);
    check(static_cast<std::uint8_t>(saved[0]) == emule_servers_list::version_written);

    emule_servers_list again;
    check(again.load_bytes(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
    check(again.size() == list.size());
    check(again.save_bytes() == saved);
    return 0;
}
