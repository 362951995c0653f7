// Helpers of the fuzz targets that drive kernel objects through a sequence
// of operations read from the input, some of them on the stand-in host's
// I/O service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/services/asyn_io_service.h"
#include "platform/win32/clock.h"
#include "plugin/asyn_io_service.h"

namespace fuzz_support {

// A broken promise of the code under test: the fuzzer's crash.
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads little-endian values from the input; past its end every byte is 0,
// so that a cut input still runs its last operation.
struct input_reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint64_t take(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{at < size ? data[at++] : std::uint8_t{0}} << (8 * i);
        return value;
    }
    std::string text(std::size_t length) {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(take(1)));
        return out;
    }
};

// One host I/O service for the process, on the manual clock, polled by the
// target; it is left to the exit, since the kernel's holder refers to it
// between inputs.
inline host_io_service& polled_loop() {
    static host_io_service* service = [] {
        kp_clock::use_manual();
        auto* made = new host_io_service();
        asyn_io_service::replace(made->service());
        return made;
    }();
    return *service;
}

}  // namespace fuzz_support
