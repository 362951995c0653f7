/*
 * Sends messages to a host object through IConnectInfo and brings messages back from it as a text
 * and a number. The message and report methods forward straight to the object. In the other
 * direction take_message serves from _queue and calls fetch when that is empty; fetch obtains a
 * byte block and read_messages parses it into the queue. Without a host object, sending does
 * nothing and fetching adds nothing.
 */
#include "runtime/connect_info.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/host_api/connect_info.h"
#include "platform/host_api/plugin_host.h"
#include "plugin/qv_interface_manager.h"

namespace {

// Returns null when any step fails; otherwise the caller owns the reference that comes with the
// new object.
IConnectInfo* create_host_object() {
    IPelmoraPluginHost* host = get_plugin_host();
    if (host == nullptr) return nullptr;
    IPelmoraPluginHost2* host2 = nullptr;
    if (FAILED(host->QueryInterface(IID_IPelmoraPluginHost2, reinterpret_cast<void**>(&host2))) || host2 == nullptr)
        return nullptr;
    void* object = nullptr;
    if (FAILED(host2->CreateObject(CLSID_ConnectInfo, IID_IConnectInfo, &object))) object = nullptr;
    host2->Release();
    return static_cast<IConnectInfo*>(object);
}

std::uint32_t length_of(std::string_view text) {
    return text.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(text.size());
}

// Reads little-endian: 01 02 00 00 gives 513. The top byte is widened to unsigned first, because
// shifting an int of 128 or more by 24 would reach the sign bit.
std::uint32_t u32_at(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }

}  // namespace

connect_info::connect_info() : _object_ptr(create_host_object()) {}

// Adds its own reference, while the default constructor keeps the one from creation; the
// destructor's single Release balances either.
connect_info::connect_info(IConnectInfo* object) : _object_ptr(object) {
    if (_object_ptr != nullptr) _object_ptr->AddRef();
}

connect_info::~connect_info() {
    if (_object_ptr != nullptr) _object_ptr->Release();
}

// The result is a view into `text` or _default_text, not a copy, so it must be used while that
// string lives.
std::string_view connect_info::text_or_default(std::string_view text) const {
    return text.empty() ? std::string_view(_default_text) : text;
}

void connect_info::message(std::uint32_t level, std::uint32_t id, std::int32_t context1, std::int32_t context2) {
    if (_object_ptr != nullptr) _object_ptr->Message(level, id, context1, context2);
}

void connect_info::report(std::uint32_t level, std::uint32_t id, std::string_view text, std::int32_t context1,
                          std::int32_t context2) {
    if (_object_ptr == nullptr) return;
    const std::string_view sent = text_or_default(text);
    _object_ptr->MessageWithText(level, id, length_of(sent), sent.data(), context1, context2);
}

void connect_info::report_id(std::uint32_t level, std::uint32_t id, std::uint32_t number, std::string_view text,
                             std::int32_t context1, std::int32_t context2) {
    if (_object_ptr == nullptr) return;
    const std::string_view sent = text_or_default(text);
    _object_ptr->MessageWithNumber(level, id, number, length_of(sent), sent.data(), context1, context2);
}

void connect_info::report_port(std::uint32_t level, std::uint32_t id, std::string_view text, std::uint16_t port,
                               std::int32_t context1, std::int32_t context2) {
    if (_object_ptr == nullptr) return;
    const std::string_view sent = text_or_default(text);
    _object_ptr->MessageWithPort(level, id, length_of(sent), sent.data(), port, context1, context2);
}

// Layout: a count, then per message four 32-bit words (level, id, number, text length) and the
// text. One message with 5 bytes of text takes 4 + 16 + 5 = 25 bytes.
void connect_info::read_messages(const std::uint8_t* data, std::size_t size, std::deque<queued_message>& out) {
    if (data == nullptr || size < 4) return;
    const std::uint32_t count = u32_at(data);
    std::size_t at = 4;
    constexpr std::size_t head = 16;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never passes `size`, so the subtraction cannot wrap. A block that ends early stops
        // the loop whatever the count says, and messages already parsed stay queued.
        if (size - at < head) return;
        queued_message m;
        m.level = u32_at(data + at);
        m.id = u32_at(data + at + 4);
        m.number = u32_at(data + at + 8);
        const std::uint32_t length = u32_at(data + at + 12);
        at += head;
        if (size - at < length) return;
        m.text.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        out.push_back(std::move(m));
    }
}

void connect_info::fetch() {
    if (_object_ptr == nullptr) return;
    std::vector<std::uint8_t> buffer(fetch_buffer_step);
    for (;;) {
        std::uint32_t filled = 0;
        std::int32_t status = 0;
        const HRESULT hr =
            _object_ptr->GetMessages(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &filled, &status);
        // Tested before `hr`, so this status leads to a larger buffer even if the call also
        // reports failure. Growth stops at max_fetch_buffer, which ends the loop.
        if (status == connect_info_buffer_too_small) {
            if (buffer.size() >= max_fetch_buffer) return;
            buffer.resize(std::min<std::size_t>(buffer.size() + fetch_buffer_step, max_fetch_buffer));
            continue;
        }
        if (FAILED(hr)) return;
        // The clamp keeps the parser inside the buffer even if `filled` claims more.
        read_messages(buffer.data(), std::min<std::size_t>(filled, buffer.size()), _queue);
        return;
    }
}

bool connect_info::take_message(std::string& text, std::uint32_t& number) {
    // Held through fetch as well, since that appends to the same queue.
    scoped_lock guard(_queue_lock);
    if (_queue.empty()) fetch();
    if (_queue.empty()) return false;
    queued_message first = std::move(_queue.front());
    _queue.pop_front();
    // The entry is already removed here, so false can also mean an empty text was dropped while
    // later messages still wait. The outputs stay unchanged.
    if (first.text.empty()) return false;
    if (first.text.size() > max_taken_text) first.text.resize(max_taken_text);
    text = std::move(first.text);
    number = first.number;
    return true;
}
