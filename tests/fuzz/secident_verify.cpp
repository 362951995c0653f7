// Fuzz target for the secure-identification check of what peers send: a
// public key and a signature from the network, verified over a message. The
// input is u8 key length, the key, u8 signature length, the signature, and
// the message (the rest). Verification must answer, never crash or throw;
// a short input still goes through with whatever it holds.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "emule/emule_secure_ident.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    auto take = [&](std::size_t wanted) {
        const std::size_t left = size - offset;
        const std::size_t count = wanted < left ? wanted : left;
        const std::uint8_t* start = data + offset;
        offset += count;
        return std::pair<const std::uint8_t*, std::uint8_t>(start, static_cast<std::uint8_t>(count));
    };
    if (size == 0) return 0;
    const auto [key, key_length] = take(data[offset++]);
    if (offset >= size) {
        emule_secure_ident::verify(key, key_length, key, key_length, key, key_length);
        return 0;
    }
    const auto [signature, signature_length] = take(data[offset++]);
    const std::uint8_t* message = data + offset;
    const std::size_t message_length = size - offset;
    emule_secure_ident::verify(key, key_length, signature, signature_length, message, message_length);
    emule_secure_ident::make_signed_data(key, key_length, 1, 20, 0x0100007F);
    return 0;
}
