// Repairing one corrupt part of a three-part file held in memory, with 1, 3
// and 10 resources delivering again, by AICH block recovery and by ICH.
//   AICH: 10 bad blocks; the recovery data are checked and loaded, then the
//     resources deliver the bad blocks in 10240-byte packets, in turn, each
//     one a share of the blocks (the first resource's first copy is wrong and
//     blamed), until every block is repaired.
//   ICH: one flipped byte; the part is read back, then every resource but
//     the last re-sends the disk's bytes (blamed once covered) while the last
//     sends the true bytes, all interleaved packet by packet.
// CPU time per repair is the benchmark's time; the counter peak_held_bytes
// is the most memory the correction buffers held at once (host-lent
// pieces), lent_pieces the pieces still lent afterwards (always 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emule/emule_data_manager/emule_aich_recovery.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "emule/emule_data_manager/emule_ich_recovery.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "host/services/file_io_system.h"
#include "platform/hash/hash.h"
#include "plugin/qv_file_io_system.h"
#include "runtime/kernel_log.h"
#include "tests/unit/runtime/real_loop.h"

namespace {

constexpr std::uint64_t part = 9728000;
constexpr std::uint64_t block = 184320;
constexpr std::uint64_t size = 3 * part;
constexpr std::uint64_t packet = 10240;

struct ignore_results : emule_recovery_results {
    int repairs = 0;
    void on_aich_blocks_good(const std::vector<range>&) override {}
    void on_aich_blocks_repaired(const std::vector<range>& blocks, const std::vector<std::string>&) override {
        repairs += static_cast<int>(blocks.size());
    }
    void on_ich_part_repaired(const range&, const std::string&,
                              const std::vector<std::pair<range, std::string>>&) override {
        ++repairs;
    }
};

// The file, its corrupt copy on "disk", and the kernel's pieces around them.
struct world : emule_hash_file_helper {
    real_loop loop;
    std::unique_ptr<host_file_io_system> files;
    std::vector<std::uint8_t> truth, disk;
    std::map<std::uint32_t, std::string> hashes;
    std::string file_hash;
    std::vector<std::uint8_t> recovery;
    std::string root;

    world() : truth(size), disk(size) {
        kernel_log::replace_sink([](std::string_view) {});
        loop.on_loop([&] {
            files = std::make_unique<host_file_io_system>(loop.io());
            qv_file_io_system::replace(files->service());
        });
        std::mt19937 rng(9);
        for (auto& b : truth) b = static_cast<std::uint8_t>(rng());
        std::string all;
        for (std::uint32_t i = 0; i * part <= size; ++i) {
            std::uint8_t d[16];
            md4(truth.data() + i * part, std::min(part, size - i * part), d);
            hashes[i] = std::string(reinterpret_cast<const char*>(d), 16);
            all += hashes[i];
        }
        std::uint8_t d[16];
        md4(all.data(), all.size(), d);
        file_hash.assign(reinterpret_cast<const char*>(d), 16);
        AICH_hash_tree tree(size);
        aich_file_hasher hasher(tree);
        hasher.update(truth.data(), truth.size());
        hasher.finish();
        root = tree.get_hash().to_string();
        recovery.resize(tree.get_recovery_data_size(part, part, false));
        tree.write_recovery_data(part, part, false, recovery.data(), recovery.size());
    }
    ~world() override {
        loop.on_loop([&] {
            qv_file_io_system::destroy();
            files.reset();
        });
        kernel_log::replace_sink({});
    }
    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
        std::memcpy(buffer, disk.data() + position, length);
        return static_cast<std::int32_t>(length);
    }
    void hint(const range&) override {}
};

world& the_world() {
    static world w;
    return w;
}

// One download's pieces for one repair.
struct download {
    emule_data_event_publisher publisher;
    emule_cfg_info cfg;
    emule_io_transfer* io = nullptr;
    ignore_results results;
    emule_correction_budget budget;

    explicit download(world& w) : cfg(size, static_cast<std::uint32_t>(part), w.file_hash) {
        cfg.set_part_hashes(w.hashes);
        cfg.set_aich_root(w.root);
        std::vector<range> blocks;
        split_range_by_aich_block(range(part, part), blocks);
        for (const range& b : blocks) {
            std::uint8_t d[20];
            sha1_context c;
            sha1_starts(&c);
            sha1_update(&c, w.disk.data() + b.start, b.length);
            sha1_finish(&c, d);
            cfg.aich_tree().set_block_hash(b.start, b.length, d);
        }
        w.loop.on_loop([&] { io = new emule_io_transfer(&publisher); });
    }
    ~download() {
        emule_io_transfer* done = io;
        the_world().loop.on_loop([done] { done->destroy(); });
    }
};

void aich_repair(benchmark::State& state) {
    world& w = the_world();
    const auto resources = static_cast<int>(state.range(0));
    const int bad_blocks = 10;
    w.disk = w.truth;
    for (int i = 0; i < bad_blocks; ++i) w.disk[part + static_cast<std::uint64_t>(i) * 5 * block + 7] ^= 1;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        download d(w);
        emule_aich_recovery aich(&d.publisher, &d.cfg, d.io, &d.results, &d.budget);
        aich.apply(range(part, part), w.recovery.data(), static_cast<std::uint32_t>(w.recovery.size()));
        // Block i goes to resource i % resources; the first copy of resource
        // 0 is wrong, so that resource starts over.
        for (int round = 0; round < 2; ++round) {
            for (std::uint64_t offset = 0; offset < block; offset += packet) {
                for (int i = 0; i < bad_blocks; ++i) {
                    const int who = i % resources;
                    if (round == 1 && who != 0) continue;
                    const std::uint64_t start = part + static_cast<std::uint64_t>(i) * 5 * block + offset;
                    const auto& bytes = (round == 0 && who == 0) ? w.disk : w.truth;
                    aich.feed(range(part, part), range(start, packet), bytes.data() + start,
                              "emule://r" + std::to_string(who));
                }
            }
        }
        if (aich.has_part(range(part, part))) state.SkipWithError("the part was not repaired");
        peak = std::max(peak, d.budget.peak);
    }
    state.counters["peak_held_bytes"] = static_cast<double>(peak);
    state.counters["lent_pieces"] = static_cast<double>(w.loop.io().lent_pieces());
}
BENCHMARK(aich_repair)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

void ich_repair(benchmark::State& state) {
    world& w = the_world();
    const auto resources = static_cast<int>(state.range(0));
    w.disk = w.truth;
    w.disk[part + part / 2] ^= 1;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        download d(w);
        emule_ich_recovery ich(&d.publisher, &d.cfg, d.io, &w, &d.results, &d.budget);
        ich.start(range(part, part));
        for (std::uint64_t start = part; start < 2 * part && ich.has_part(range(part, part)); start += packet) {
            for (int who = 0; who < resources && ich.has_part(range(part, part)); ++who) {
                const auto& bytes = who == resources - 1 ? w.truth : w.disk;
                ich.feed(range(part, part), range(start, std::min(packet, 2 * part - start)), bytes.data() + start,
                         "emule://r" + std::to_string(who));
            }
        }
        if (ich.has_part(range(part, part))) state.SkipWithError("the part was not repaired");
        peak = std::max(peak, d.budget.peak);
    }
    state.counters["peak_held_bytes"] = static_cast<double>(peak);
    state.counters["lent_pieces"] = static_cast<double>(w.loop.io().lent_pieces());
}
BENCHMARK(ich_repair)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
