#include "runtime/kernel_log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace kernel_log {

namespace {

std::mutex g_lock;
sink g_sink;

}  // namespace

void line(std::string_view text) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_sink) {
        g_sink(text);
        return;
    }
    std::string out = "kp_plugin: ";
    out.append(text);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

sink replace_sink(sink s) {
    std::lock_guard<std::mutex> guard(g_lock);
    return std::exchange(g_sink, std::move(s));
}

}  // namespace kernel_log
