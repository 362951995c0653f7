// ITrafficCounter: the host's global count of the bytes its plug-ins upload
// and download. The kernel's pipes add every block they receive or send.
//
// The kernel fetches it by id (IPelmoraPluginHost GetService; our choice) on
// first use and calls it on the kernel thread. Results are ignored.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

inline constexpr IID IID_ITrafficCounter = "{BA3B7233-3DAB-4D23-9EC4-8AF5A723F27C}"_guid;

// The traffic kind the kernel counts under: eMule peer traffic.
inline constexpr std::uint32_t traffic_kind_emule = 1;

struct ITrafficCounter : IUnknown {
    // slot 3: `bytes` were uploaded, counted under `kind`.
    virtual HRESULT AddUploadedBytes(std::uint32_t kind, std::uint64_t bytes) = 0;
    // slot 4: `bytes` were downloaded, counted under `kind`.
    virtual HRESULT AddDownloadedBytes(std::uint32_t kind, std::uint64_t bytes) = 0;
};
