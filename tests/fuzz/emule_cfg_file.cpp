// Fuzz target for the reader of a download's configuration file. Each input
// is read twice: as the file of a 20000000-byte download, and as the file of
// the download whose size the input itself records (so that inputs get past
// the size check). Besides not crashing, a refusal must carry code 10009,
// and a file that is taken must save and load back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emule/emule_data_manager/emule_cfg_file.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "runtime/block_size.h"
#include "runtime/file_exception.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The largest download the eD2k network carries.
constexpr std::uint64_t max_download_size = std::uint64_t{256} << 30;

void read_as(std::string_view bytes, std::uint64_t file_size) {
    const std::string file_hash(16, '\x11');
    emule_cfg_info info(file_size, emule_part_size, file_hash);
    try {
        emule_cfg_file::apply(emule_cfg_file::parse(bytes, info), info);
    } catch (const file_exception& e) {
        check(e.error_code() == data_error_cfg_format);
        return;
    }
    const std::string saved = emule_cfg_file::serialise(emule_cfg_file::build_image(info, 1));
    emule_cfg_info again(file_size, emule_part_size, file_hash);
    try {
        emule_cfg_file::apply(emule_cfg_file::parse(saved, again), again);
    } catch (const file_exception&) {
        check(false);
    }
    check(emule_cfg_file::serialise(emule_cfg_file::build_image(again, 1)) == saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read_as(bytes, 20000000);
    const std::uint64_t recorded = emule_cfg_file::recorded_file_size(bytes);
    if (recorded != 0 && recorded != 20000000 && recorded <= max_download_size) read_as(bytes, recorded);
    return 0;
}
