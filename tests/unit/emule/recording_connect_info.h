// recording_connect_info: a host message object that records every call
// the kernel makes, by slot, with the exact text bytes. The test owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_api/connect_info.h"
#include "tests/unit/platform/com/unowned_com_object.h"

class recording_connect_info : public unowned_com_object<IConnectInfo_reserved_stubs> {
public:
    struct call {
        int slot;
        std::uint32_t level;
        std::uint32_t id;
        std::uint32_t number;  // slot 10's number, slot 11's port
        std::string text;
        std::int32_t context1;
        std::int32_t context2;
        bool operator==(const call&) const = default;
    };
    std::vector<call> calls;

    HRESULT Message(std::uint32_t level, std::uint32_t id, std::int32_t c1, std::int32_t c2) override {
        calls.push_back({4, level, id, 0, {}, c1, c2});
        return S_OK;
    }
    HRESULT MessageWithText(std::uint32_t level, std::uint32_t id, std::uint32_t length, const char* text,
                            std::int32_t c1, std::int32_t c2) override {
        calls.push_back({8, level, id, 0, std::string(text, length), c1, c2});
        return S_OK;
    }
    HRESULT MessageWithNumber(std::uint32_t level, std::uint32_t id, std::uint32_t number, std::uint32_t length,
                              const char* text, std::int32_t c1, std::int32_t c2) override {
        calls.push_back({10, level, id, number, std::string(text, length), c1, c2});
        return S_OK;
    }
    HRESULT MessageWithPort(std::uint32_t level, std::uint32_t id, std::uint32_t length, const char* text,
                            std::uint16_t port, std::int32_t c1, std::int32_t c2) override {
        calls.push_back({11, level, id, port, std::string(text, length), c1, c2});
        return S_OK;
    }
    HRESULT GetMessages(std::uint8_t*, std::uint32_t, std::uint32_t*, std::int32_t*) override { return E_FAIL; }
};
