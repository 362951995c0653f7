// Fuzz target for cryptkey.dat: the bytes of a key file go through the key
// loader. Besides not crashing or throwing, a failed load keeps no key, and
// a key that loads has a public key of at most 80 bytes that verifies its own
// signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "emule/emule_secure_ident.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    emule_secure_ident ident;
    const bool loaded = ident.load_key_text(std::string_view(reinterpret_cast<const char*>(data), size));
    check(loaded == ident.has_key());
    if (!loaded) {
        check(ident.get_public_key_length() == 0);
        return 0;
    }
    check(ident.get_public_key_length() > 0);
    check(ident.get_public_key_length() <= emule_secure_ident::max_public_key_length);
    const std::uint8_t message[4] = {1, 2, 3, 4};
    std::uint8_t signature[255];
    const std::uint8_t length = ident.sign(message, sizeof message, signature, sizeof signature);
    check(length > 0);
    check(emule_secure_ident::verify(ident.get_public_key(), ident.get_public_key_length(), signature, length, message,
                                     sizeof message));
    return 0;
}
