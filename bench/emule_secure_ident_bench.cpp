// Costs of secure identification with a 384-bit key: signing one challenge
// (the kernel signs once per peer that asks), verifying one (once per peer
// that answers our challenge, also for malformed keys), and making the key
// pair (once, when cryptkey.dat is missing).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <string>

#include "emule/emule_secure_ident.h"

namespace {

std::string key_path() { return "/tmp/kp_secure_ident_bench_" + std::to_string(::getpid()) + ".dat"; }

emule_secure_ident& loaded_ident() {
    static emule_secure_ident ident;
    if (!ident.has_key()) {
        ident.create(key_path());
        ident.load(key_path());
        std::remove(key_path().c_str());
    }
    return ident;
}

void sign_challenge(benchmark::State& state) {
    emule_secure_ident& ident = loaded_ident();
    const std::string data =
        emule_secure_ident::make_signed_data(ident.get_public_key(), ident.get_public_key_length(), 1, 20, 2);
    std::uint8_t signature[48];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ident.sign(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), signature, sizeof signature));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(sign_challenge);

void verify_challenge(benchmark::State& state) {
    emule_secure_ident& ident = loaded_ident();
    const std::string data =
        emule_secure_ident::make_signed_data(ident.get_public_key(), ident.get_public_key_length(), 1, 20, 2);
    const auto* message = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint8_t signature[48];
    ident.sign(message, data.size(), signature, sizeof signature);
    for (auto _ : state) {
        benchmark::DoNotOptimize(emule_secure_ident::verify(ident.get_public_key(), ident.get_public_key_length(),
                                                            signature, sizeof signature, message, data.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(verify_challenge);

// A key that does not decode: the rejection goes through Crypto++'s
// exception path.
void verify_malformed_key(benchmark::State& state) {
    const std::uint8_t key[76] = {0x30, 0x4A};
    const std::uint8_t signature[48] = {};
    const std::uint8_t message[4] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            emule_secure_ident::verify(key, sizeof key, signature, sizeof signature, message, sizeof message));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(verify_malformed_key);

void create_key_file(benchmark::State& state) {
    emule_secure_ident ident;
    for (auto _ : state) benchmark::DoNotOptimize(ident.create(key_path()));
    std::remove(key_path().c_str());
}
BENCHMARK(create_key_file)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
