// What the two repair objects share: the resources that the download
// record credits with bytes of a range, and one kernel_log line per repair
// event, so that a person (and the end-to-end tests) can follow a repair.
//
// Kernel thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/range.h"

class emule_cfg_info;

// The ids of the resources the download record credits with bytes of r, in
// id order.
std::vector<std::string> resources_of_range(const emule_cfg_info& cfg_info, const range& r);

// "kp_plugin: repair: " + text, with [start, end) ranges written as such.
void repair_log(std::string_view text);
std::string range_text(const range& r);
