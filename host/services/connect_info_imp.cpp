/*
 * Turns each kernel message into a host_message, queues it for a polling reader and hands it to an
 * observer at once. The four Message methods differ in the form they record and meet in keep(),
 * which queues the message, updates the server link view that all objects share, then calls the
 * observer. GetMessages() later takes messages from the front of that queue and packs them into
 * bytes. Making a readable line of a message does not touch the queue.
 */
#include "host/services/connect_info_imp.h"

#include <cstring>
#include <utility>

#include "platform/win32/codepage.h"

namespace {

// The longest text kept of one message.
constexpr std::size_t max_text = 64 * 1024;

struct message_text {
    std::uint32_t id;
    const char* text;
};

// The texts of the kernel's message ids, one table for every owner.
constexpr message_text message_texts[] = {
    {1, "connecting to server"},
    {2, "connected to server"},
    {14, "the finished file is missing"},
    {42, "the disk is full"},
    {43, "file input/output error"},
    {70, "data error"},
    {96, "the download's configuration file cannot be written"},
    {98, "the data file is missing or cannot be created"},
    {99, "the download cannot be moved to its final name"},
    {100, "the download folder cannot be created"},
    {105, "AICH answer received"},
    {106, "a block did not compress and goes out plain"},
    {107, "compressed data from a peer refused"},
    {108, "a peer does not have the file"},
    {109, "peer link error"},
    {110, "source exchange error"},
    {111, "peer link error"},
    {112, "a peer's data did not decrypt"},
    {113, "obfuscation handshake failed"},
    {114, "bad packet header"},
    {115, "the temporary data file is ready"},
    {116, "a part was verified"},
    {117, "a range was found corrupt"},
    {118, "content id computed"},
    {119, "download complete"},
    {120, "data error"},
    {121, "a part was corrupt"},
    {122, "the server assigned an id"},
    {123, "server message"},
    {124, "server warning"},
    {125, "upload accepted by a peer"},
    {126, "a peer has no needed parts"},
    {127, "peer event"},
    {128, "link up"},
    {129, "link up"},
    {130, "asking the hub for sources"},
    {133, "sub-task key set"},
    {134, "a peer asks to download"},
    {135, "a peer cancelled its transfer"},
    {136, "data received from a peer"},
    {137, "link down"},
    {138, "link down"},
    {139, "sources found"},
    {140, "sources found from eD2k"},
    {141, "sources found from Kad"},
    {142, "disconnected from server"},
    {143, "connected to Kad"},
    {144, "a part has no part hash"},
    {145, "sub tasks removed"},
    {146, "the download's configuration file is malformed"},
    {147, "a FAT32 volume cannot hold a file of 4 GiB or more"},
    {148, "a FAT16 volume cannot hold the file"},
    {149, "the host takes no more writes"},
};

// Lowest byte first on every machine, and at any alignment, since a record behind a text can start
// at an odd offset: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The text is taken by its count, not up to a NUL. A null pointer or a zero length gives an empty
// text, and a length of 70000 is cut to 65536.
std::string text_of(std::uint32_t length, const char* text) {
    if (text == nullptr || length == 0) return {};
    return std::string(text, length < max_text ? length : max_text);
}

// Bytes of one message in the GetMessages layout.
std::size_t encoded_size(const host_message& m) { return 16 + m.text.size(); }

// Guards g_view, which all message objects share. keep() lets go of an object's own lock before
// this one is taken, so no thread holds both.
std::mutex g_view_lock;
host_server_link_view g_view;

void watch_server_link(const host_message& m) {
    std::uint32_t state = 0;
    if (m.id == 1)
        state = 1;
    else if (m.id == 2)
        state = 2;
    else if (m.id != 142)
        return;
    // Only the port form carries an address with a port; the same ids in another form leave the
    // view as it was.
    if (m.form != host_message::kind::port) return;
    std::lock_guard guard(g_view_lock);
    g_view.address = m.text;
    g_view.port = static_cast<std::uint16_t>(m.number);
    g_view.state = state;
}

}  // namespace

host_server_link_view last_server_link_view() {
    std::lock_guard guard(g_view_lock);
    return g_view;
}

std::string host_message_text(std::uint32_t id) {
    for (const message_text& entry : message_texts)
        if (entry.id == id) return entry.text;
    return "message " + std::to_string(id);
}

namespace {

// A kernel text as UTF-8 for the terminal: texts that are not UTF-8 are the
// kernel's GBK (code page 936); bytes that convert neither way become '?'.
std::string printable_text(const std::string& text) {
    std::u16string wide;
    // UTF-8 is tried first because many UTF-8 sequences are also valid GBK and would come out as
    // the wrong characters.
    if (kp_codepage::multibyte_to_wide(65001, text, wide, text.size() + 1)) return text;
    std::string utf8;
    if (kp_codepage::multibyte_to_wide(936, text, wide, text.size() + 1) &&
        kp_codepage::wide_to_multibyte(65001, wide, utf8, 4 * wide.size() + 4, "?"))
        return utf8;
    std::string plain = text;
    // One '?' replaces one byte, so the length stays the same. Without the cast, a signed char
    // would never compare as 0x80 or more.
    for (char& c : plain)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return plain;
}

}  // namespace

std::string host_message_line(const host_message& raw) {
    host_message message = raw;
    message.text = printable_text(raw.text);
    std::string line = host_message_text(message.id);
    // The kernel sends one space in place of an empty text.
    const bool has_text = !message.text.empty() && message.text != " ";
    // A number is printed even without a text, but a port only behind its address. Id 42 with
    // number 5 and the text "a.bin" gives "the disk is full: 5 a.bin".
    switch (message.form) {
    case host_message::kind::plain:
        break;
    case host_message::kind::text:
        if (has_text) line += ": " + message.text;
        break;
    case host_message::kind::number:
        line += ": " + std::to_string(message.number);
        if (has_text) line += " " + message.text;
        break;
    case host_message::kind::port:
        if (has_text) line += ": " + message.text + ":" + std::to_string(message.number);
        break;
    }
    return line;
}

bool host_message_always_shown(const host_message& message) {
    return (message.id == 123 || message.id == 124) && message.form == host_message::kind::port;
}

HRESULT CConnectInfo::create(const IID& iid, void** out, observer watch) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The first reference is dropped by Release() below: after a successful QueryInterface only
    // the caller's is left, and after a failed one the object goes away.
    auto* object = new CConnectInfo(std::move(watch));
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

HRESULT CConnectInfo::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectInfo) {
        *out = static_cast<IConnectInfo*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CConnectInfo::keep(host_message message) {
    {
        // The lock ends with this block, so the observer may call GetMessages() or queued() on
        // this object without locking the mutex twice. With callers on several threads, the
        // observer can run on several at once.
        std::lock_guard guard(_lock);
        if (_messages.size() >= max_queued) _messages.pop_front();
        _messages.push_back(message);
    }
    watch_server_link(message);
    if (_observer) _observer(message);
    return S_OK;
}

HRESULT CConnectInfo::Message(std::uint32_t level, std::uint32_t id, std::int32_t context1, std::int32_t context2) {
    // The braces fill host_message in the order its fields are declared, here and in the three
    // methods below, so that order must not change alone.
    return keep({level, id, 0, host_message::kind::plain, {}, context1, context2});
}

HRESULT CConnectInfo::MessageWithText(std::uint32_t level, std::uint32_t id, std::uint32_t text_length,
                                      const char* text, std::int32_t context1, std::int32_t context2) {
    return keep({level, id, 0, host_message::kind::text, text_of(text_length, text), context1, context2});
}

HRESULT CConnectInfo::MessageWithNumber(std::uint32_t level, std::uint32_t id, std::uint32_t number,
                                        std::uint32_t text_length, const char* text, std::int32_t context1,
                                        std::int32_t context2) {
    return keep({level, id, number, host_message::kind::number, text_of(text_length, text), context1, context2});
}

HRESULT CConnectInfo::MessageWithPort(std::uint32_t level, std::uint32_t id, std::uint32_t text_length,
                                      const char* text, std::uint16_t port, std::int32_t context1,
                                      std::int32_t context2) {
    return keep({level, id, port, host_message::kind::port, text_of(text_length, text), context1, context2});
}

// The buffer gets a count, then for each message its level, id, number and text length, 4 bytes
// each, and the text without a closing NUL. The form and the contexts are left out. An empty queue
// gives S_OK with a count of 0 and 4 bytes filled.
HRESULT CConnectInfo::GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                                  std::int32_t* status) {
    if (filled_size == nullptr || status == nullptr) return E_POINTER;
    *filled_size = 0;
    *status = 0;
    if (buffer == nullptr && buffer_size != 0) return E_POINTER;
    std::lock_guard guard(_lock);
    // The least a call needs is room for the count and the first message. With a 3-byte text in
    // front that is 4 + 16 + 3 = 23: a buffer of 22 gets S_FALSE and the size 23, and nothing
    // leaves the queue. A null buffer of size 0 always ends here, so it can ask for the size.
    std::size_t need = 4 + (_messages.empty() ? 0 : encoded_size(_messages.front()));
    if (need > buffer_size) {
        *filled_size = static_cast<std::uint32_t>(need);
        *status = connect_info_buffer_too_small;
        return S_FALSE;
    }
    std::size_t at = 4;
    std::uint32_t count = 0;
    // The check above keeps `at` within buffer_size, so the subtraction cannot wrap. With texts of
    // 3 and 10 bytes and a buffer of 40, the first message ends at 23; the 17 bytes left cannot
    // hold the 26 of the second, which stays queued for the next call.
    while (!_messages.empty() && buffer_size - at >= encoded_size(_messages.front())) {
        const host_message& m = _messages.front();
        put_u32(buffer + at, m.level);
        put_u32(buffer + at + 4, m.id);
        put_u32(buffer + at + 8, m.number);
        put_u32(buffer + at + 12, static_cast<std::uint32_t>(m.text.size()));
        std::memcpy(buffer + at + 16, m.text.data(), m.text.size());
        at += encoded_size(m);
        ++count;
        _messages.pop_front();
    }
    put_u32(buffer, count);
    *filled_size = static_cast<std::uint32_t>(at);
    return S_OK;
}

std::size_t CConnectInfo::queued() const {
    std::lock_guard guard(_lock);
    return _messages.size();
}
