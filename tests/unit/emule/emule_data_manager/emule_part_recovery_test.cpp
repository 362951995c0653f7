// The repair of corrupt parts without a host file: the correction buffer
// over a lender of its own, recovery data from our tree against rhash's
// AICH root, the checks of hostile recovery data, AICH block recovery and
// ICH over an in-memory disk, each result read from what the recoveries
// report.
#include "emule/emule_data_manager/emule_aich_recovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "data_manager_host.h"
#include "data_manager_test_support.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_correct_buffer.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_hash_calc_manager.h"
#include "emule/emule_data_manager/emule_ich_recovery.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "platform/hash/hash.h"
#include "tests/unit/runtime/fake_message_service.h"
#include "unit/runtime/temp_folder.h"

namespace {

constexpr std::uint64_t part = 9728000;
// A part is not a multiple of this: 52 blocks take 9584640 bytes and the 53rd has the remaining
// 143360. Hence the 53 blocks per part expected below.
constexpr std::uint64_t block = 184320;

// Returns the 20 raw digest bytes, not hex text, so results compare directly with the raw hashes
// the trees and recoveries hand out.
std::string sha1_of(const std::uint8_t* data, std::size_t length) {
    std::uint8_t digest[20];
    sha1_context context;
    sha1_starts(&context);
    sha1_update(&context, data, length);
    sha1_finish(&context, digest);
    return std::string(reinterpret_cast<const char*>(digest), 20);
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// A lender of pieces of a chosen size that counts what it lends; a size of
// 0 or a refused GetPieceSize make the buffer use its own pieces.
class counting_lender : public fake_message_service {
public:
    // The limit bounds the pieces out at one time, not the total ever lent: a piece given back
    // makes room for another.
    explicit counting_lender(std::uint32_t size, HRESULT size_result = S_OK, std::size_t limit = 1000)
        : _size(size), _size_result(size_result), _limit(limit) {}
    ~counting_lender() {
        for (void* p : lent) std::free(p);
    }
    // The size is written even when the call fails, so a caller that ignored the result would take
    // 4096 for a valid size.
    HRESULT GetPieceSize(std::uint32_t* size) override {
        *size = _size;
        return _size_result;
    }
    HRESULT LendPiece(void** piece) override {
        *piece = lent.size() < _limit ? std::malloc(_size) : nullptr;
        if (*piece == nullptr) return E_OUTOFMEMORY;
        lent.insert(*piece);
        ++lends;
        return S_OK;
    }
    HRESULT TakeBackPiece(void* piece) override {
        // A piece that was never lent, or was already given back, is refused here before free can
        // run on it twice.
        if (lent.erase(piece) == 0) return E_INVALIDARG;
        std::free(piece);
        return S_OK;
    }
    std::set<void*> lent;
    // Counts up only, unlike the lent set, which shrinks as pieces come back. It therefore shows
    // how many borrowings a step took.
    int lends = 0;

private:
    std::uint32_t _size;
    HRESULT _size_result;
    std::size_t _limit;
};

TEST(emule_correct_buffer, pieces_align_on_the_file_and_are_borrowed_on_first_touch) {
    const auto bytes = random_bytes(20000, 1);
    struct row {
        const char* name;
        std::uint64_t start, length;  // the covered range
        std::vector<range> adds;      // file ranges added, bytes from `bytes` at (r.start - start)
        int pieces;                   // pieces borrowed
        bool complete;
    };
    // With 4096-byte pieces, edges lie at file offsets 8192 and 12288, so the range 5000 to 15000
    // touches three pieces and the first serves only 3192 bytes of it. 8000+300 crosses 8192 and
    // needs two. The refused adds miss by one byte each: one starts at 4999, the other ends at
    // 15001.
    const row rows[] = {
        {"one byte borrows its piece", 5000, 10000, {range(9000, 1)}, 1, false},
        {"data across a piece edge fills both", 5000, 10000, {range(8000, 300)}, 2, false},
        {"a range not on a piece edge shares its first piece", 5000, 10000, {range(5000, 10000)}, 3, true},
        {"the same bytes twice count once",
         5000,
         10000,
         {range(5000, 6000), range(5000, 6000), range(11000, 4000)},
         3,
         true},
        {"two ranges with a gap are not complete", 5000, 10000, {range(5000, 2000), range(8000, 7000)}, 3, false},
        {"an add outside the range is refused", 5000, 10000, {range(4999, 10), range(14990, 11)}, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Declared outside the inner scope because the buffer gives its pieces back when it is
        // destroyed, and the check for leftovers comes after that.
        counting_lender lender(4096);
        {
            emule_correct_buffer buffer(r.start, r.length, &lender);
            EXPECT_EQ(buffer.piece_size(), 4096u);
            for (const range& add : r.adds) {
                const bool inside = add.start >= r.start && add.end() <= r.start + r.length;
                // The remainder keeps the source pointer inside the 20000 bytes even for the add
                // that starts before the range: 4999 - 5000 wraps around as an unsigned number,
                // and its remainder is 1615.
                EXPECT_EQ(buffer.add_data(add, bytes.data() + (add.start - r.start) % 10000), inside);
            }
            EXPECT_EQ(lender.lends, r.pieces);
            EXPECT_EQ(buffer.is_complete(), r.complete);
            if (r.complete) {
                std::uint8_t digest[20];
                buffer.get_sha1(digest);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), 20), sha1_of(bytes.data(), 10000));
                EXPECT_EQ(buffer.get_buffered_bytes(), 10000u);
            }
            // Pieces hand out the bytes in place, in file order.
            emule_correct_buffer::piece_list pieces;
            // The whole range is asked for, but only borrowed pieces come back: the one-byte row
            // gets one. Its portion is not fully buffered, so its bytes are not compared, as the
            // rest of the piece has no defined content.
            buffer.get_pieces(range(r.start, r.length), pieces);
            EXPECT_EQ(static_cast<int>(pieces.size()), r.pieces);
            for (const auto& [portion, p] : pieces) {
                if (buffer.get_buffered_ranges().is_contain(portion)) {
                    EXPECT_EQ(std::memcmp(p, bytes.data() + (portion.start - r.start), portion.length), 0);
                }
            }
        }
        EXPECT_TRUE(lender.lent.empty()) << "every piece is given back";
    }
}

TEST(emule_correct_buffer, a_lender_of_no_size_is_not_used_and_a_refused_piece_fails_cleanly) {
    const auto bytes = random_bytes(4096, 2);
    // Two ways of being no use: success with a size of 0, and a plausible size with a failed
    // result. Both must lead to the buffer's own pieces.
    for (const auto& [size, result] : {std::pair<std::uint32_t, HRESULT>{0, S_OK}, {4096, E_FAIL}}) {
        counting_lender lender(size, result);
        emule_correct_buffer buffer(0, 70000, &lender);
        EXPECT_EQ(buffer.piece_size(), emule_correct_buffer::owned_piece_size);
        // These 1000 bytes end at 66000 and are expected to take two pieces, so an edge of the
        // buffer's own pieces must lie between 65000 and 66000. A change of owned_piece_size may
        // need other numbers here.
        EXPECT_TRUE(buffer.add_data(range(65000, 1000), bytes.data()));
        EXPECT_EQ(lender.lends, 0);
        EXPECT_EQ(buffer.held_bytes(), 2u * emule_correct_buffer::owned_piece_size);
    }
    counting_lender stingy(4096, S_OK, 1);
    emule_correct_buffer buffer(0, 10000, &stingy);
    // 4000+200 needs the pieces on both sides of 4096 and the lender has just one. The add is all
    // or nothing: the 96 bytes that would fit are not recorded either. The next add, within the
    // first piece, still works.
    EXPECT_FALSE(buffer.add_data(range(4000, 200), bytes.data()));
    EXPECT_TRUE(buffer.get_buffered_ranges().empty());
    EXPECT_TRUE(buffer.add_data(range(0, 4000), bytes.data()));
}

// A tree of our own over a file: every part's recovery data, loaded into a
// fresh tree, proves rhash's AICH root, and passes the checks of hostile
// data.
TEST(emule_aich_recovery, recovery_data_of_our_tree_prove_the_rhash_root) {
    temp_folder folder;
    const std::uint64_t size = 2 * part + 777777;
    const auto bytes = random_bytes(size, 3);
    const std::string path = folder.path() + "/f.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tools read it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
    const reference_hashes reference = hash_with_tools(path);
    ASSERT_EQ(reference.aich_root.size(), 20u);

    AICH_hash_tree ours(size);
    aich_file_hasher hasher(ours);
    hasher.update(bytes.data(), bytes.size());
    ASSERT_TRUE(hasher.finish());
    for (std::uint64_t start = 0; start < size; start += part) {
        const range p(start, std::min(part, size - start));
        // The size is asked for first and the buffer made to fit it, since it depends on the part:
        // the last one here has 777777 bytes and so 5 blocks instead of 53.
        std::vector<std::uint8_t> data(ours.get_recovery_data_size(p.start, p.length, false));
        ASSERT_TRUE(ours.write_recovery_data(p.start, p.length, false, data.data(), data.size()));
        EXPECT_TRUE(check_aich_recovery_data(size, p, data.data(), static_cast<std::uint32_t>(data.size())));
        // A fresh tree knows nothing but the loaded hashes, so the root that recalculate builds
        // from them can match only if the recovery data are enough by themselves.
        AICH_hash_tree theirs(size);
        ASSERT_TRUE(theirs.load_recovery_data(data.data(), data.size()));
        theirs.recalculate();
        EXPECT_EQ(theirs.get_hash().to_string(), reference.aich_root) << "part at " << start;
    }
}

// Recovery data of part 1 of a three-part file, edited entry by entry.
TEST(emule_aich_recovery, hostile_recovery_data_are_refused_before_a_tree_grows) {
    const std::uint64_t size = 2 * part + 5000;
    AICH_hash_tree tree(size);
    const auto bytes = random_bytes(size, 4);
    aich_file_hasher hasher(tree);
    hasher.update(bytes.data(), bytes.size());
    ASSERT_TRUE(hasher.finish());
    const range p1(part, part);
    std::vector<std::uint8_t> good(tree.get_recovery_data_size(p1.start, p1.length, false));
    ASSERT_TRUE(tree.write_recovery_data(p1.start, p1.length, false, good.data(), good.size()));
    // The data begin with a 16-bit entry count, low byte first. Each entry then takes 22 bytes, a
    // 16-bit id and a 20-byte hash, and two zero bytes close the list as the count of entries with
    // 32-bit ids.
    const std::size_t n = good[0] | (good[1] << 8);
    ASSERT_EQ(n, 2u + 53u);  // two siblings on the path, 53 blocks

    // The same entries with 32-bit ids.
    std::vector<std::uint8_t> wide = {0, 0, static_cast<std::uint8_t>(n), 0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* e = good.data() + 2 + 22 * i;
        wide.insert(wide.end(), {e[0], e[1], 0, 0});
        wide.insert(wide.end(), e + 2, e + 22);
    }
    // Changes only the id of one entry and leaves its hash and the total length alone, so a
    // refusal can come from nothing but the id.
    auto with_id = [&](std::size_t entry, std::uint16_t id) {
        auto d = good;
        d[2 + 22 * entry] = static_cast<std::uint8_t>(id);
        d[3 + 22 * entry] = static_cast<std::uint8_t>(id >> 8);
        return d;
    };
    auto plus = [&](std::vector<std::uint8_t> d, std::size_t extra) {
        d.insert(d.end(), extra, 0xEE);
        return d;
    };
    auto cut = [&](std::size_t drop) { return std::vector<std::uint8_t>(good.begin(), good.end() - drop); };
    // Claims 85 entries and really supplies them: the closing count is taken off, entry 2 is
    // repeated 30 times and the count is put back. The length is therefore consistent and only the
    // number of entries is wrong.
    auto more_entries = [&] {
        std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(n + 30), 0};
        d.insert(d.end(), good.begin() + 2, good.end() - 2);
        for (int i = 0; i < 30; ++i) d.insert(d.end(), good.begin() + 2 + 22 * 2, good.begin() + 2 + 22 * 3);
        d.insert(d.end(), {0, 0});
        return d;
    };
    struct row {
        const char* name;
        std::vector<std::uint8_t> data;
        bool accepted;
    };
    // Dropping 2 bytes removes just the closing count, dropping 3 also takes a byte of the last
    // hash, and a single byte cannot even hold the first count. Extra bytes after the closing
    // count do no harm.
    const row rows[] = {
        {"16-bit ids", good, true},
        {"32-bit ids", wide, true},
        {"trailing bytes are ignored", plus(good, 7), true},
        {"id 0", with_id(0, 0), false},
        {"id 1 (the root)", with_id(0, 1), false},
        {"an id of another part", with_id(2, 2 * 2 * 2 + 1), false},
        {"the last entry truncated (no 32-bit count)", cut(2), false},
        {"the last entry truncated", cut(3), false},
        {"more entries than a part needs", more_entries(), false},
        {"one byte", {5}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(check_aich_recovery_data(size, p1, r.data.data(), static_cast<std::uint32_t>(r.data.size())),
                  r.accepted);
        // Acceptance by the check is not enough: the data must also load into an empty tree and
        // lead to the same root, with either width of id.
        if (r.accepted) {
            AICH_hash_tree fresh(size);
            EXPECT_TRUE(fresh.load_recovery_data(r.data.data(), r.data.size()));
            fresh.recalculate();
            EXPECT_EQ(fresh.get_hash().to_string(), tree.get_hash().to_string());
        }
    }
}

// The results the recoveries report.
struct recorded_results : emule_recovery_results {
    std::vector<range> good, repaired;
    std::vector<std::string> repaired_hashes;
    std::vector<std::pair<range, std::string>> ich_repairs;
    std::vector<std::pair<range, std::string>> ich_block_hashes;
    void on_aich_blocks_good(const std::vector<range>& blocks) override {
        good.insert(good.end(), blocks.begin(), blocks.end());
    }
    void on_aich_blocks_repaired(const std::vector<range>& blocks, const std::vector<std::string>& hashes) override {
        repaired.insert(repaired.end(), blocks.begin(), blocks.end());
        repaired_hashes.insert(repaired_hashes.end(), hashes.begin(), hashes.end());
    }
    void on_ich_part_repaired(const range& p, const std::string& id,
                              const std::vector<std::pair<range, std::string>>& hashes) override {
        ich_repairs.emplace_back(p, id);
        // Assigned, not appended as in the other lists, so these are the block hashes of the
        // latest repair only.
        ich_block_hashes = hashes;
    }
};

// Records who is blamed: on_range_corrupt with one resource id.
struct blame_recorder : event_recorder {
    std::vector<std::pair<range, std::vector<std::string>>> corrupt;
    void on_range_corrupt(const range& r, const std::vector<std::string>& ids) override {
        corrupt.emplace_back(r, ids);
    }
    // Counts only corruption reported for exactly this range with a single resource, in the order
    // reported. Blame for a block is thus not mixed up with blame for the whole part.
    std::vector<std::string> blamed(const range& r) const {
        std::vector<std::string> out;
        for (const auto& [range_, ids] : corrupt)
            if (range_ == r && ids.size() == 1) out.push_back(ids.front());
        return out;
    }
};

// A three-part file whose part 1 is corrupt on "disk" (the in-memory copy
// `disk`) in the given blocks; the configuration information knows the true
// part hashes and AICH root, and the disk's AICH leaves.
struct repair_world : emule_hash_file_helper {
    static constexpr std::uint64_t size = 2 * part + 5000;
    // The host's services; the transfer has no file, so writes go nowhere.
    data_manager_host host;
    // The order of these members matters, as each is built from earlier ones: disk copies truth,
    // part_hashes is computed from truth, cfg needs part_hashes, and io needs both the host's loop
    // and the publisher.
    std::vector<std::uint8_t> truth = random_bytes(size, 5);
    std::vector<std::uint8_t> disk = truth;
    emule_data_event_publisher publisher;
    blame_recorder listener;
    std::map<std::uint32_t, std::string> part_hashes = hashes_of(truth);
    emule_cfg_info cfg{size, static_cast<std::uint32_t>(part), file_hash_of(part_hashes)};
    emule_io_transfer& io = *make_transfer();
    recorded_results results;
    emule_correction_budget budget;
    std::vector<std::uint8_t> recovery_data;

    explicit repair_world(const std::vector<std::uint64_t>& bad_offsets) {
        publisher.add_listener(&listener);
        // XOR with a nonzero value is sure to change the byte. Truth is already copied and hashed,
        // so the damage exists on the disk side alone.
        for (std::uint64_t at : bad_offsets) disk[at] ^= 0x5A;
        AICH_hash_tree true_tree(size);
        aich_file_hasher hasher(true_tree);
        hasher.update(truth.data(), truth.size());
        EXPECT_TRUE(hasher.finish());
        // Of the true tree, cfg gets the root and nothing more. The true block hashes reach a
        // recovery only through recovery_data, so it has to prove them against this root.
        cfg.set_aich_root(true_tree.get_hash().to_string());
        cfg.set_part_hashes(part_hashes);
        EXPECT_TRUE(cfg.is_hash_set_complete());
        std::vector<range> blocks;
        split_range_by_aich_block(range(part, part), blocks);
        // These leaves come from the damaged disk, so a bad block is one whose leaf differs from
        // the true hash. The temporary string lives until the call ends, which keeps the pointer
        // into it valid.
        for (const range& b : blocks)
            cfg.aich_tree().set_block_hash(
                b.start, b.length,
                reinterpret_cast<const std::uint8_t*>(sha1_of(disk.data() + b.start, b.length).data()));
        recovery_data.resize(true_tree.get_recovery_data_size(part, part, false));
        EXPECT_TRUE(true_tree.write_recovery_data(part, part, false, recovery_data.data(), recovery_data.size()));
    }
    static std::map<std::uint32_t, std::string> hashes_of(const std::vector<std::uint8_t>& bytes) {
        std::map<std::uint32_t, std::string> hashes;
        // The bound includes equality, so a size that is a whole number of parts would get one
        // more hash, of no bytes. Here it gives three hashes, the last over 5000 bytes.
        for (std::uint32_t i = 0; i * part <= size; ++i) {
            std::uint8_t d[16];
            const std::uint64_t start = i * part;
            md4(bytes.data() + start, std::min(part, size - start), d);
            hashes[i] = std::string(reinterpret_cast<const char*>(d), 16);
        }
        return hashes;
    }
    // The MD4 of the part hashes joined in part order, here 3 * 16 = 48 bytes. The map's sorted
    // keys supply that order.
    static std::string file_hash_of(const std::map<std::uint32_t, std::string>& hashes) {
        std::string all;
        for (const auto& [i, h] : hashes) all += h;
        std::uint8_t d[16];
        md4(all.data(), all.size(), d);
        return std::string(reinterpret_cast<const char*>(d), 16);
    }
    ~repair_world() override {
        // Runs before the members are destroyed, while the loop and the publisher the transfer was
        // made with still exist.
        host.on_loop([&] { io.destroy(); });
    }
    emule_io_transfer* make_transfer() {
        emule_io_transfer* made = nullptr;
        host.on_loop([&] { made = new emule_io_transfer(&publisher); });
        return made;
    }
    // Answers in full and at once, so no later turn is needed for a read. It does not check
    // bounds: position + length must stay within the file's size.
    std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) override {
        std::memcpy(buffer, disk.data() + position, length);
        return static_cast<std::int32_t>(length);
    }
    void hint(const range&) override {}

    // Delivers [start, start + length) from `bytes` in 10240-byte packets.
    void deliver(emule_part_recovery& recovery, const std::vector<std::uint8_t>& bytes, std::uint64_t start,
                 std::uint64_t length, const std::string& id) {
        // A full block makes 18 packets and half a block 9. The last packet is cut to what is
        // left, as with 100000 bytes: nine full packets and one of 7840. Offsets are file offsets,
        // so bytes must span the whole file.
        for (std::uint64_t at = start; at < start + length; at += 10240) {
            const range r(at, std::min<std::uint64_t>(10240, start + length - at));
            recovery.feed(range(part, part), r, bytes.data() + r.start, id);
        }
    }
};

TEST(emule_aich_recovery, bad_blocks_are_fetched_again_and_each_copy_is_judged_alone) {
    const range p1(part, part);
    const range b3(part + 3 * block, block);
    const range b7(part + 7 * block, block);
    {
        SCOPED_TRACE("every block matches: all good, the part stays held with no bad block");
        repair_world w({});
        emule_aich_recovery aich(&w.publisher, &w.cfg, &w.io, &w.results, &w.budget);
        aich.apply(p1, w.recovery_data.data(), static_cast<std::uint32_t>(w.recovery_data.size()));
        EXPECT_TRUE(aich.has_part(p1));
        EXPECT_TRUE(aich.bad_blocks(p1).empty());
        EXPECT_EQ(w.results.good.size(), 53u);
    }
    // One bad byte lies inside its block and the other is the very last of its block, so a hash
    // that stopped a byte short would miss the second.
    repair_world w({b3.start + 100, b7.start + block - 1});
    emule_aich_recovery aich(&w.publisher, &w.cfg, &w.io, &w.results, &w.budget);
    aich.apply(p1, w.recovery_data.data(), static_cast<std::uint32_t>(w.recovery_data.size()));
    ASSERT_EQ(aich.bad_blocks(p1), (std::vector<range>{b3, b7}));
    EXPECT_EQ(w.results.good.size(), 51u);
    EXPECT_EQ(w.cfg.corrupt_ranges(), range_queue(std::vector<range>{b3, b7}));

    // Two resources each deliver half of b3: neither completes it.
    w.deliver(aich, w.truth, b3.start, block / 2, "emule://a");
    w.deliver(aich, w.truth, b3.start + block / 2, block / 2, "emule://b");
    EXPECT_TRUE(w.results.repaired.empty());
    // 92160 and not 184320: halves from two resources are not added up, because a copy must come
    // whole from one resource for its verdict to fall on that resource.
    EXPECT_EQ(aich.get_repair_bytes(), block / 2);
    // A wrong copy of b3 in full from c: c is blamed, a's and b's copies stay.
    w.deliver(aich, w.disk, b3.start, block, "emule://c");
    EXPECT_EQ(w.listener.blamed(b3), (std::vector<std::string>{"emule://c"}));
    std::map<std::string, range_queue> resources;
    aich.get_part_resources(p1, resources);
    // Only a and b are left. The copy from c was dropped with its verdict and cost the others
    // nothing.
    EXPECT_EQ(resources.size(), 2u);
    // A delivery without bytes counts as a bad copy from its resource.
    aich.feed(p1, range(b7.start, 1000), nullptr, "emule://d");
    // Only 1000 bytes were announced, but the blame names the whole block, the unit that is
    // judged.
    EXPECT_EQ(w.listener.blamed(b7), (std::vector<std::string>{"emule://d"}));
    // a completes b3: repaired with its true hash; all buffers of b3 go.
    w.deliver(aich, w.truth, b3.start + block / 2, block / 2, "emule://a");
    ASSERT_EQ(w.results.repaired, (std::vector<range>{b3}));
    EXPECT_EQ(w.results.repaired_hashes.front(), sha1_of(w.truth.data() + b3.start, block));
    EXPECT_EQ(aich.bad_blocks(p1), (std::vector<range>{b7}));
    // The last bad block repaired: the part leaves the recovery.
    w.deliver(aich, w.truth, b7.start, block, "emule://b");
    EXPECT_FALSE(aich.has_part(p1));
    // The recovery's own count and the shared budget must both return to zero; bytes left in the
    // budget would shrink what later repairs may hold.
    EXPECT_EQ(aich.held_bytes(), 0u);
    EXPECT_EQ(w.budget.held, 0u);

    // Recovery data that do not prove the trusted root send the part back.
    auto forged = w.recovery_data;
    // Byte 10 lies within the first entry's hash, which starts at offset 4. Counts and ids stay
    // well formed, so the refusal has to come from comparing the root.
    forged[10] ^= 1;
    aich.apply(p1, forged.data(), static_cast<std::uint32_t>(forged.size()));
    EXPECT_FALSE(aich.has_part(p1));
    EXPECT_EQ(w.listener.events.back(), "part_corrupt " + event_recorder::text(p1));
}

TEST(emule_aich_recovery, memory_is_bounded_and_the_least_useful_resource_gives_way_first) {
    repair_world w({part + 1, part + block + 1, part + 2 * block + 1});
    // With 65536-byte pieces aligned on the file, each delivery of 100000 bytes touches two, so
    // big fills the limit exactly and the 10000 bytes of small need a fifth piece.
    w.budget.limit = 4 * 65536;
    emule_aich_recovery aich(&w.publisher, &w.cfg, &w.io, &w.results, &w.budget);
    aich.apply(range(part, part), w.recovery_data.data(), static_cast<std::uint32_t>(w.recovery_data.size()));
    ASSERT_EQ(aich.bad_blocks(range(part, part)).size(), 3u);
    w.deliver(aich, w.truth, part, 100000, "emule://big");
    w.deliver(aich, w.truth, part + block, 100000, "emule://big");
    w.deliver(aich, w.truth, part + 2 * block, 10000, "emule://small");
    EXPECT_LE(w.budget.held, w.budget.limit);
    std::map<std::string, range_queue> resources;
    aich.get_part_resources(range(part, part), resources);
    // What counts is the amount held, not age: small came last with 10000 bytes and yields to the
    // 200000 of big.
    EXPECT_EQ(resources.count("emule://small"), 0u) << "the resource holding least went first";
    EXPECT_EQ(resources.count("emule://big"), 1u);
}

TEST(emule_ich_recovery, a_part_is_repaired_by_the_first_resource_whose_bytes_give_its_md4) {
    const range p1(part, part);
    const std::uint64_t bad_at = part + 20 * block + 4095;  // the last byte of a page
    struct row {
        const char* name;
        // Who delivers what, in order: (resource, true bytes or disk bytes, start, length).
        std::vector<std::tuple<std::string, bool, std::uint64_t, std::uint64_t>> deliveries;
        std::string repaired_by;  // empty: not repaired
        std::vector<std::string> blamed;
    };
    // The bad byte is in block 20. A copy equal to the disk's proves nothing until it covers the
    // part, hence blame in the first row only after a full delivery. One differing block is enough
    // to try the MD4 at once, and 21 blocks in the last row reach just to the end of block 20.
    const row rows[] = {
        {"an identical re-send is blamed once the part is covered",
         {{"emule://same", false, part, part}},
         "",
         {"emule://same"}},
        {"the first differing block repairs at once",
         {{"emule://good", true, part + 20 * block, block}},
         "emule://good",
         {}},
        {"two resources: the one with the disk's bytes is blamed, the other repairs",
         {{"emule://same", false, part, part}, {"emule://good", true, part, 21 * block}},
         "emule://good",
         {"emule://same"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        repair_world w({bad_at});
        // The world itself serves as the file reader, so the part that ICH reads back is the
        // damaged disk copy.
        emule_ich_recovery ich(&w.publisher, &w.cfg, &w.io, &w, &w.results, &w.budget);
        // Since the world's reads finish immediately, the part is expected to be read back in full
        // when start returns, before the first delivery.
        ich.start(p1);
        ASSERT_TRUE(ich.has_part(p1));
        EXPECT_TRUE(ich.disk_ranges(p1).is_contain(p1)) << "the part is read back whole";
        EXPECT_TRUE(w.cfg.corrupt_ranges().is_contain(p1));
        for (const auto& [id, truth, start, length] : r.deliveries)
            w.deliver(ich, truth ? w.truth : w.disk, start, length, id);
        std::vector<std::string> blamed = w.listener.blamed(p1);
        EXPECT_EQ(blamed, r.blamed);
        if (r.repaired_by.empty()) {
            EXPECT_TRUE(w.results.ich_repairs.empty());
            // Blame does not end the attempt: the part stays held, so another resource can still
            // repair it.
            EXPECT_TRUE(ich.has_part(p1));
            continue;
        }
        ASSERT_EQ(w.results.ich_repairs.size(), 1u);
        EXPECT_EQ(w.results.ich_repairs.front().second, r.repaired_by);
        EXPECT_FALSE(ich.has_part(p1));
        // Only the block with differing bytes gets a new leaf, the true one.
        const range b20(part + 20 * block, block);
        // In the last row the good resource also delivered blocks 0 to 19, but these equal the
        // disk's and keep their leaves, so one block hash is reported.
        ASSERT_EQ(w.results.ich_block_hashes.size(), 1u);
        EXPECT_EQ(w.results.ich_block_hashes.front().first, b20);
        EXPECT_EQ(w.results.ich_block_hashes.front().second, sha1_of(w.truth.data() + b20.start, block));
        // The repair frees the disk copy along with what the resources delivered, including the
        // copy of the one that was blamed.
        EXPECT_EQ(w.budget.held, 0u);
    }
}

}  // namespace
