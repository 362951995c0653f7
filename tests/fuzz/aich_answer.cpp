// Fuzz target for a peer's AICH answer as the download takes it: u16 part
// number, 20-byte root, then the recovery data, which pass the checks of
// hostile recovery data (check_aich_recovery_data) before a tree is built
// from them. The first byte picks the file size and the part asked for.
// Besides not crashing: data that pass the checks name at most
// max_aich_recovery_entries nodes, every one inside the file, and every
// leaf they set lies inside the part or beside its path.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "emule/emule_data_manager/emule_aich_recovery.h"
#include "emule/emule_data_manager/emule_part_recovery.h"
#include "runtime/block_size.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 2 + 20) return 0;
    const std::uint64_t sizes[] = {emule_part_size + 1, 3 * emule_part_size + 5, 40000000, std::uint64_t{1} << 38};
    const std::uint64_t file_size = sizes[data[0] % std::size(sizes)];
    const std::uint64_t parts = (file_size + emule_part_size - 1) / emule_part_size;
    const std::uint64_t index = (data[1] | (data[2] << 8)) % parts;
    const std::uint64_t start = index * emule_part_size;
    const range part(start, std::min<std::uint64_t>(emule_part_size, file_size - start));
    const std::uint8_t* recovery = data + 1 + 2 + 20;
    const auto length = static_cast<std::uint32_t>(size - 1 - 2 - 20);
    if (!check_aich_recovery_data(file_size, part, recovery, length)) return 0;

    AICH_hash_tree tree(file_size);
    tree.load_recovery_data(recovery, length);
    tree.recalculate();
    AICH_hash_tree::leaf_list leaves;
    tree.collect_leaves(leaves);
    check(leaves.size() <= max_aich_recovery_entries);
    for (const auto& [start, node] : leaves) {
        check(start < file_size);
        check(node->get_data_size() <= file_size - start);
        const range leaf(start, node->get_data_size());
        // Inside the part, or wholly outside it (a sibling of its path).
        check(part.is_contain(leaf) || intersect_ranges(leaf, part).length == 0);
    }
    return 0;
}
