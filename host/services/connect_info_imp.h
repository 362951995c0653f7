// CConnectInfo: the stand-in host's message object (IConnectInfo, class
// CLSID_ConnectInfo, made through IPelmoraPluginHost2::CreateObject). Each
// owner in the kernel (a download task, a sub task, the server link) has
// its own. It keeps the owner's messages for GetMessages (slot 12, which
// the kernel's GetServerMessage and the task object's GetMessages read),
// and hands each message as it arrives to an observer, which kp_host uses
// to print it.
//
// The queue holds at most max_queued messages; when full, the oldest is
// dropped. Every operation is safe to call from any thread; the observer is
// called on the caller's thread, outside the object's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "host/services/host_com_object.h"
#include "platform/host_api/connect_info.h"

// One message as the host keeps it.
struct host_message {
    std::uint32_t level = 0;
    std::uint32_t id = 0;
    // The number of MessageWithNumber, the port of MessageWithPort, else 0.
    std::uint32_t number = 0;
    enum class kind { plain, text, number, port } form = kind::plain;
    std::string text;
    std::int32_t context1 = 0;
    std::int32_t context2 = 0;
};

// The short English text of a message id; "message N" for an id the table
// does not hold.
std::string host_message_text(std::uint32_t id);
// One line for a person: the id's text, then the message's text and
// number where it has them ("connected to server: 127.0.0.5:4661").
std::string host_message_line(const host_message& message);
// Whether kp_host prints the message without -v: server messages (123)
// and server warnings (124) as the server link reports what a server said,
// with the server's port. The same ids as plain texts are the kernel's own
// reports (a failed automatic connection, the echo of a server message to
// the lifecycle's listener) and are shown with -v.
bool host_message_always_shown(const host_message& message);

// What the host has seen of the server link, from its messages (1
// connecting, 2 connected, 142 disconnected) in any message object: the
// server's address text and port and the state (0 disconnected, 1
// connecting, 2 connected). Empty address before the first such message.
struct host_server_link_view {
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t state = 0;
};
host_server_link_view last_server_link_view();

class CConnectInfo final : public host_com_object<IConnectInfo_reserved_stubs> {
public:
    using observer = std::function<void(const host_message&)>;

    static constexpr std::size_t max_queued = 1024;

    // A new object (one reference) asked for `iid`; E_NOINTERFACE for an
    // iid it does not answer.
    static HRESULT create(const IID& iid, void** out, observer watch = {});

    HRESULT QueryInterface(const IID& iid, void** out) override;

    HRESULT Message(std::uint32_t level, std::uint32_t id, std::int32_t context1, std::int32_t context2) override;
    HRESULT MessageWithText(std::uint32_t level, std::uint32_t id, std::uint32_t text_length, const char* text,
                            std::int32_t context1, std::int32_t context2) override;
    HRESULT MessageWithNumber(std::uint32_t level, std::uint32_t id, std::uint32_t number, std::uint32_t text_length,
                              const char* text, std::int32_t context1, std::int32_t context2) override;
    HRESULT MessageWithPort(std::uint32_t level, std::uint32_t id, std::uint32_t text_length, const char* text,
                            std::uint16_t port, std::int32_t context1, std::int32_t context2) override;
    HRESULT GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                        std::int32_t* status) override;

    // The messages still queued (for tests).
    std::size_t queued() const;

private:
    explicit CConnectInfo(observer watch) : _observer(std::move(watch)) {}
    HRESULT keep(host_message message);

    observer _observer;
    mutable std::mutex _lock;
    std::deque<host_message> _messages;
};
