// connect_info: the kernel's side of a host message object (IConnectInfo).
// Each download task, each sub task and the server link own one; through it
// the kernel shows the user a message: a level, a message id whose text the
// host holds, optionally a text and a number, and two context values.
//
// Made without an object, it asks the host (IPelmoraPluginHost2::
// CreateObject, class CLSID_ConnectInfo) for a new one; without a host it
// has none, and its messages go nowhere. It keeps one reference on the
// object and releases it when destroyed.
//
// The message operations run on the kernel thread. take_message runs on
// host threads (GetServerMessage) and guards its queue with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "runtime/mutex.h"

struct IConnectInfo;

class connect_info {
public:
    // The default context values of a message.
    static constexpr std::int32_t default_context1 = -1;
    static constexpr std::int32_t default_context2 = 0;

    // Asks the host for a new message object.
    connect_info();
    // Keeps `object` (a reference is taken; null: no object).
    explicit connect_info(IConnectInfo* object);
    ~connect_info();
    connect_info(const connect_info&) = delete;
    connect_info& operator=(const connect_info&) = delete;

    // The host object, not referenced for the caller; null when none.
    IConnectInfo* object() const { return _object_ptr; }

    // The text sent in place of an empty one: a single space at creation.
    const std::string& default_text() const { return _default_text; }
    void set_default_text(std::string text) { _default_text = std::move(text); }

    // Slot 4: a message without text or number.
    void message(std::uint32_t level, std::uint32_t id, std::int32_t context1 = default_context1,
                 std::int32_t context2 = default_context2);
    // Slot 8: a message with a text.
    void report(std::uint32_t level, std::uint32_t id, std::string_view text, std::int32_t context1 = default_context1,
                std::int32_t context2 = default_context2);
    // Slot 10: a message with a number and a text.
    void report_id(std::uint32_t level, std::uint32_t id, std::uint32_t number, std::string_view text,
                   std::int32_t context1 = default_context1, std::int32_t context2 = default_context2);
    // Slot 11: a message with a text and a port.
    void report_port(std::uint32_t level, std::uint32_t id, std::string_view text, std::uint16_t port,
                     std::int32_t context1 = default_context1, std::int32_t context2 = default_context2);

    // The longest text take_message hands out.
    static constexpr std::size_t max_taken_text = 255;
    // The buffer take_message first asks the host to fill, the step by
    // which it grows while the host answers "too small", and the largest it
    // asks for.
    static constexpr std::uint32_t fetch_buffer_step = 256;
    static constexpr std::uint32_t max_fetch_buffer = 1u << 20;

    // Host threads: the next message of the object. When the kernel-side
    // queue is empty it is filled from the host object's GetMessages (slot
    // 12), reading the host's bytes only as far as the host filled them and
    // only whole messages. The first message is taken out: its text cut to
    // max_taken_text bytes, and its third number. False when there is no
    // message, or the message's text is empty.
    bool take_message(std::string& text, std::uint32_t& number);

    // One queued message.
    struct queued_message {
        std::uint32_t level = 0;
        std::uint32_t id = 0;
        std::uint32_t number = 0;
        std::string text;
    };
    // Reads a GetMessages buffer (u32 count, then count messages of three
    // u32, a u32 text length and the text) into `out`, stopping at the
    // first message that does not lie whole within `size` bytes.
    static void read_messages(const std::uint8_t* data, std::size_t size, std::deque<queued_message>& out);

private:
    std::string_view text_or_default(std::string_view text) const;
    void fetch();

    IConnectInfo* _object_ptr = nullptr;
    std::string _default_text = " ";
    mutex _queue_lock;
    std::deque<queued_message> _queue;
};
