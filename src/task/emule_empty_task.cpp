#include "task/emule_empty_task.h"

namespace {

// The placeholder's link: no name, size 0, the all-zero hash.
ed2k_file_link placeholder_link() {
    const kademlia_uint128 zero;
    return ed2k_file_link(std::string(), 0, zero.data());
}

}  // namespace

emule_empty_task::emule_empty_task()
    : emule_task(kind_download), _link(placeholder_link()), _file_info(_link, std::string(), nullptr) {}
