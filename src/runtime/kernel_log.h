// kernel_log: one line of text for the person who runs the kernel, for what
// happens outside any task (a damaged state file kept aside, secure
// identification switched off). The host ABI carries no text from the
// kernel outside a task's messages (the debug console has no operation), so
// a line goes to the process's standard error, "kp_plugin: " first, where
// the host's own lines go too. Tests replace the sink to see the lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kernel_log {

using sink = std::function<void(std::string_view line)>;

// Writes one line (without its newline) to the sink.
void line(std::string_view text);

// Puts s in place of the current sink and returns that one; an empty sink
// writes to standard error again.
sink replace_sink(sink s);

}  // namespace kernel_log
