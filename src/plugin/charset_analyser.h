// charset_analyser: the holder of the host's code-page detector
// (IMultiLanguage2). Initialise hands it the detector and uninitialise
// releases it; code that needs to know the code page of a byte string
// (peer-supplied names, link file names) asks detect_code_page.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/host_api/multi_language.h"

class charset_analyser {
public:
    charset_analyser() = default;
    // Gives nothing back: the reference is returned by release_service, and a
    // detector still held at process exit is left alone, since the host that
    // made it may be gone by then.
    ~charset_analyser() = default;
    charset_analyser(const charset_analyser&) = delete;
    charset_analyser& operator=(const charset_analyser&) = delete;

    // The process-wide holder, built on first use.
    static charset_analyser& instance();

    // Counts one more user. The first non-null detector given is held (with
    // a reference of its own); later ones are ignored while one is held.
    void set_service(IMultiLanguage2* service);

    // Counts one user less; when the last user goes, the held detector is
    // released.
    void release_service();

    // The code page the detector finds for `bytes`: the first result's code
    // page when the detector succeeds and is more than 50 sure of it, else 0
    // (nothing detected). 0 when no detector is held.
    std::uint32_t detect_code_page(std::string_view bytes);

    // The number of users counted by set_service and release_service.
    std::int32_t user_count() const { return _users.load(); }

private:
    // Guards _service_ptr; a detection holds its own reference while it runs.
    std::mutex _lock;
    IMultiLanguage2* _service_ptr = nullptr;
    std::atomic<std::int32_t> _users{0};
};
