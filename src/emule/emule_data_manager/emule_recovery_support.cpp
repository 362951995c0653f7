/*
 * Reads the download record for the repair objects and gives their log lines one common form, with
 * ranges written half-open.
 */
#include "emule/emule_data_manager/emule_recovery_support.h"

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "runtime/kernel_log.h"

std::vector<std::string> resources_of_range(const emule_cfg_info& cfg_info, const range& r) {
    std::vector<std::string> ids;
    if (r.empty()) return ids;
    const emule_resource_download_record& record = cfg_info.resource_record();
    for (const auto& [id, ranges] : record.resources())
        if (ranges.is_intersect(r)) ids.push_back(id);
    return ids;
}

void repair_log(std::string_view text) {
    std::string line = "repair: ";
    line += text;
    kernel_log::line(line);
}

// A range that starts at 10 and holds 5 bytes reads "[10, 15)".
std::string range_text(const range& r) { return "[" + std::to_string(r.start) + ", " + std::to_string(r.end()) + ")"; }
