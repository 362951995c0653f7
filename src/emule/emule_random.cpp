#include "emule/emule_random.h"

#include <cryptopp/osrng.h>

namespace {

// One generator per thread: Crypto++'s pool is not safe to share, and the
// kernel draws from the kernel thread alone, so there is normally one.
CryptoPP::AutoSeededRandomPool& pool() {
    thread_local CryptoPP::AutoSeededRandomPool generator;
    return generator;
}

}  // namespace

void emule_random_bytes(void* out, std::size_t length) {
    if (length != 0) pool().GenerateBlock(static_cast<CryptoPP::byte*>(out), length);
}

std::uint8_t emule_random_u8() { return pool().GenerateByte(); }

std::uint32_t emule_random_u32() { return pool().GenerateWord32(); }
