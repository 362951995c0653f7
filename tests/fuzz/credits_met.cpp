// Fuzz target for credits.met: the bytes of a file go through the credit
// list's reader. Besides not crashing, whatever was read must save in the
// version-18 layout (five header bytes and 119 bytes per counted record),
// and that file must read back and save again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emule/client_credit_list.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::uint32_t count_of(const std::string& file) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
    return p[1] | (p[2] << 8) | (p[3] << 16) | (std::uint32_t{p[4]} << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    client_credit_list list;
    list.load_bytes(data, size);
    const std::string saved = list.save_bytes();
    check(saved.size() >= client_credit_list::header_size);
    check(static_cast<std::uint8_t>(saved[0]) == client_credit_list::version_18);
    const std::uint32_t count = count_of(saved);
    check(count <= list.size());
    check(saved.size() == client_credit_list::header_size + std::size_t{count} * client_credit_list::record_size_v18);

    client_credit_list again;
    check(again.load_bytes(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
    check(again.size() == count);
    check(again.save_bytes() == saved);
    return 0;
}
