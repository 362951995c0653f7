// Collects the kernel_log lines written while it lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/kernel_log.h"

class kernel_log_capture {
public:
    kernel_log_capture() {
        _previous = kernel_log::replace_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~kernel_log_capture() { kernel_log::replace_sink(std::move(_previous)); }
    kernel_log_capture(const kernel_log_capture&) = delete;
    kernel_log_capture& operator=(const kernel_log_capture&) = delete;

    std::vector<std::string> lines;

private:
    kernel_log::sink _previous;
};
