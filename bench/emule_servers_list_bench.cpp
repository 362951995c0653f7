// server.met load and save with 100, 1,000 and 10,000 servers, through the
// file on disk (a temporary folder) as the kernel does it: load reads and
// merges the file, save writes it through a temporary file renamed over
// it. The time per entry (items_per_second) should stay flat from 100 to
// 10,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "emule/emule_servers_list.h"
#include "emule/emule_stream.h"
#include "emule/emule_tag_list.h"

namespace {

std::string temporary_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kp_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "/tmp/";
    return pattern + "/";
}

// A server.met of n servers written once per size (without the list, whose
// add_entry saves after each insert).
std::string prepared_file(std::int64_t n, const std::string& folder) {
    emule_stream stream;
    stream.write_u8(emule_servers_list::version_written);
    stream.write_u32(static_cast<std::uint32_t>(n));
    emule_tag_list tags(emule_tag_list::count_u32);
    for (std::int64_t i = 0; i < n; ++i) {
        emule_server_entry entry;
        entry.port = static_cast<std::uint16_t>(4000 + i % 1000);
        entry.name = "server number " + std::to_string(i);
        entry.description = "a description of a typical length for a server";
        entry.users = static_cast<std::uint32_t>(i * 7);
        entry.files = static_cast<std::uint32_t>(i * 131);
        // Distinct non-zero addresses spread over the key range.
        stream.write_u32((static_cast<std::uint32_t>(i) + 1) * 2654435761u | 1u);
        stream.write_u16(entry.port);
        tags.clear();
        entry.put_tags(tags);
        tags.write(stream);
    }
    const std::string path = folder + "server.met";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return path;
}

void load_server_met(benchmark::State& state) {
    const std::string folder = temporary_folder();
    const std::string path = prepared_file(state.range(0), folder);
    for (auto _ : state) {
        emule_servers_list list;
        benchmark::DoNotOptimize(list.load(path));
        if (static_cast<std::int64_t>(list.size()) != state.range(0)) state.SkipWithError("short load");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
    std::filesystem::remove_all(folder);
}
BENCHMARK(load_server_met)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void save_server_met(benchmark::State& state) {
    const std::string folder = temporary_folder();
    const std::string path = prepared_file(state.range(0), folder);
    emule_servers_list list;
    list.load(path);
    for (auto _ : state) benchmark::DoNotOptimize(list.save(path));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    std::filesystem::remove_all(folder);
}
BENCHMARK(save_server_met)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
