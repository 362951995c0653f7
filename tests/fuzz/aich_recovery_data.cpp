// Fuzz target for AICH recovery data (the payload of a peer's AICH answer).
// The first byte picks the file size of the tree that loads the rest.
// Besides not crashing, every leaf the data sets lies inside the file, and
// a part's recovery data is written only into a buffer of its reported size.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "emule/emule_data_manager/aich_hash_tree.h"
#include "runtime/block_size.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t sizes[] = {
        1, aich_block_size + 1, emule_part_size, emule_part_size + 1, 3 * emule_part_size + 5, std::uint64_t{1} << 38};
    const std::uint64_t file_size = sizes[data[0] % std::size(sizes)];
    AICH_hash_tree tree(file_size);
    tree.load_recovery_data(data + 1, size - 1);
    tree.recalculate();

    AICH_hash_tree::leaf_list leaves;
    tree.collect_leaves(leaves);
    for (const auto& [start, node] : leaves) {
        check(start < file_size || file_size == 0);
        check(node->get_data_size() <= file_size - start);
    }
    for (const bool wide : {false, true}) {
        const std::uint64_t part_size = file_size < emule_part_size ? file_size : emule_part_size;
        std::vector<std::uint8_t> out(tree.get_recovery_data_size(0, part_size, wide));
        tree.write_recovery_data(0, part_size, wide, out.data(), out.size());
    }
    return 0;
}
