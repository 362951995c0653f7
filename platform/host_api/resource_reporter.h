// IResourceReporter: the host object that learns of the kernel's completed
// and deleted files, so that the host's other transfer methods can offer or
// forget them.
//
// The kernel asks the host for it (IPelmoraPluginHost GetObject) when it has
// something to report and calls it on the kernel thread. Texts are (32-bit
// length, bytes) pairs. Results are ignored.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

inline constexpr IID IID_IResourceReporter = "{A71F90F6-140A-4A2F-86B6-35A5726EF0DE}"_guid;

struct IResourceReporter : IUnknown {
    virtual HRESULT reserved_3() = 0;  // slot 3
    virtual HRESULT reserved_4() = 0;  // slot 4
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    virtual HRESULT reserved_7() = 0;  // slot 7
    // slot 8: a download completed: its size, content id (20 raw bytes),
    // block-id digest and final path.
    virtual HRESULT ReportFile(std::uint64_t file_size, std::uint32_t content_id_length, const char* content_id,
                               std::uint32_t digest_length, const char* digest, std::uint32_t path_length,
                               const char* path) = 0;
    virtual HRESULT reserved_9() = 0;   // slot 9
    virtual HRESULT reserved_10() = 0;  // slot 10
    // slot 11: a resource text: the path of a deleted download, or the
    // report text of a shared file the host removed.
    virtual HRESULT ReportText(std::uint32_t length, const char* text) = 0;
};
