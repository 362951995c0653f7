// IConnectInfo: the host's message object, through which the kernel shows a
// user-visible message: a level, a message id whose text the host holds,
// optionally a text and a number, and two context values that attribute the
// message to a task. Each download task, each sub task and the server link
// own one; the kernel makes one through IPelmoraPluginHost2 with
// CLSID_ConnectInfo when it is not given one, and passes it on to the
// sub-task factories.
//
// Rules:
// - The object is called from the kernel thread and from host threads
//   (GetMessages), so it is safe to call from any thread.
// - Texts are (32-bit length, bytes) pairs, not NUL-terminated, in the
//   kernel's code page (some texts are GBK bytes). The kernel sends a single
//   space in place of an empty text, but the object accepts length 0.
// - Results are ignored by the kernel except where stated.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

inline constexpr IID IID_IConnectInfo = "{17F77AE6-68CE-4495-8BE9-B11353F94475}"_guid;
inline constexpr CLSID CLSID_ConnectInfo = "{B9AFBE01-1B19-4D0B-9675-7C1959E9AEDD}"_guid;

// Message levels.
inline constexpr std::uint32_t message_level_information = 2;
inline constexpr std::uint32_t message_level_data_error = 3;
inline constexpr std::uint32_t message_level_warning = 4;

// GetMessages status: the buffer is too small for the next message.
inline constexpr std::int32_t connect_info_buffer_too_small = -4;

struct IConnectInfo : IUnknown {
    virtual HRESULT reserved_3() = 0;  // slot 3
    // slot 4: a message without text or number.
    virtual HRESULT Message(std::uint32_t level, std::uint32_t id, std::int32_t context1, std::int32_t context2) = 0;
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    virtual HRESULT reserved_7() = 0;  // slot 7
    // slot 8: a message with a text.
    virtual HRESULT MessageWithText(std::uint32_t level, std::uint32_t id, std::uint32_t text_length, const char* text,
                                    std::int32_t context1, std::int32_t context2) = 0;
    virtual HRESULT reserved_9() = 0;  // slot 9
    // slot 10: a message with a number and a text.
    virtual HRESULT MessageWithNumber(std::uint32_t level, std::uint32_t id, std::uint32_t number,
                                      std::uint32_t text_length, const char* text, std::int32_t context1,
                                      std::int32_t context2) = 0;
    // slot 11: a message with a text and a port.
    virtual HRESULT MessageWithPort(std::uint32_t level, std::uint32_t id, std::uint32_t text_length, const char* text,
                                    std::uint16_t port, std::int32_t context1, std::int32_t context2) = 0;
    // slot 12: takes the queued messages out, oldest first, into `buffer`.
    // Layout (little-endian, our choice of the numbers): u32 count, then
    // count messages, each u32 level, u32 message id, u32 number (0 for a
    // message without one, the port for MessageWithPort), u32 text length
    // and the text bytes. As many whole messages as fit are written and
    // removed from the queue; `filled_size` gets the bytes written (at most
    // `buffer_size`) and `status` 0. When `buffer_size` cannot hold the
    // count and the first queued message, nothing is taken, `filled_size` is
    // the size that would hold it and `status` is
    // connect_info_buffer_too_small: the caller asks again with a larger
    // buffer. A negative result means nothing was written. The reader still
    // checks every count and length against the bytes filled.
    virtual HRESULT GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                                std::int32_t* status) = 0;
};

// IConnectInfo with its reserved slots answering E_NOTIMPL.
using IConnectInfo_reserved_stubs = reserved_stubs<IConnectInfo, 3, 5, 6, 7, 9>;
