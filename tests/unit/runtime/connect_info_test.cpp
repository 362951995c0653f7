#include "runtime/connect_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "host/services/connect_info_imp.h"
#include "tests/unit/platform/com/unowned_com_object.h"

namespace {

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The kernel's side takes the messages of the host's own message object.
TEST(connect_info, take_message_reads_the_host_objects_messages_growing_its_buffer) {
    void* out = nullptr;
    ASSERT_EQ(CConnectInfo::create(IID_IConnectInfo, &out), S_OK);
    auto* object = static_cast<IConnectInfo*>(out);
    connect_info messages(object);
    object->Release();

    const std::string long_text(600, 'x');  // needs three steps of 256 bytes
    object->MessageWithText(4, 123, static_cast<std::uint32_t>(long_text.size()), long_text.data(), -1, 0);
    object->MessageWithPort(2, 2, 9, "127.0.0.5", 4661, -1, 0);
    object->Message(2, 1, -1, 0);
    object->MessageWithNumber(2, 122, 77, 2, "id", -1, 0);

    std::string text;
    std::uint32_t number = 0;
    ASSERT_TRUE(messages.take_message(text, number));
    EXPECT_EQ(text, std::string(255, 'x'));
    EXPECT_EQ(number, 0u);
    ASSERT_TRUE(messages.take_message(text, number));
    EXPECT_EQ(text, "127.0.0.5");
    EXPECT_EQ(number, 4661u);
    // A message without text answers "no message" and is gone.
    EXPECT_FALSE(messages.take_message(text, number));
    ASSERT_TRUE(messages.take_message(text, number));
    EXPECT_EQ(text, "id");
    EXPECT_EQ(number, 77u);
    EXPECT_FALSE(messages.take_message(text, number));
}

// A host object whose fill lies about its counts and lengths.
class lying_object : public unowned_com_object<IConnectInfo_reserved_stubs> {
public:
    std::string bytes;
    std::uint32_t claimed_fill = 0;
    HRESULT result = S_OK;
    HRESULT Message(std::uint32_t, std::uint32_t, std::int32_t, std::int32_t) override { return S_OK; }
    HRESULT MessageWithText(std::uint32_t, std::uint32_t, std::uint32_t, const char*, std::int32_t,
                            std::int32_t) override {
        return S_OK;
    }
    HRESULT MessageWithNumber(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const char*, std::int32_t,
                              std::int32_t) override {
        return S_OK;
    }
    HRESULT MessageWithPort(std::uint32_t, std::uint32_t, std::uint32_t, const char*, std::uint16_t, std::int32_t,
                            std::int32_t) override {
        return S_OK;
    }
    HRESULT GetMessages(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* filled,
                        std::int32_t* status) override {
        std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), size));
        *filled = claimed_fill;
        *status = 0;
        return result;
    }
};

TEST(connect_info, a_hostile_fill_is_read_only_as_far_as_it_is_whole) {
    const std::string one = le32(2) + le32(123) + le32(9) + le32(3) + "abc";
    struct row {
        const char* what;
        std::string bytes;
        std::uint32_t fill;
        HRESULT result;
        int taken;
    } rows[] = {
        {"a count above the messages present", le32(1000) + one, static_cast<std::uint32_t>(4 + one.size()), S_OK, 1},
        {"a text length past the fill", le32(2) + one + le32(2) + le32(1) + le32(0) + le32(0xFFFFFFF0) + "zz",
         static_cast<std::uint32_t>(4 + one.size() + 18), S_OK, 1},
        {"a fill larger than the buffer", le32(1) + one, 0xFFFFFFFF, S_OK, 1},
        {"a fill that cuts the first message", le32(1) + one, 10, S_OK, 0},
        {"a failed call", le32(1) + one, static_cast<std::uint32_t>(4 + one.size()), E_FAIL, 0},
    };
    for (const row& r : rows) {
        lying_object host;
        host.bytes = r.bytes;
        host.claimed_fill = r.fill;
        host.result = r.result;
        connect_info messages(&host);
        std::string text;
        std::uint32_t number = 0;
        int taken = 0;
        while (taken < 5 && messages.take_message(text, number)) {
            EXPECT_EQ(text, "abc") << r.what;
            EXPECT_EQ(number, 9u) << r.what;
            ++taken;
            host.bytes.clear();
            host.claimed_fill = 0;
        }
        EXPECT_EQ(taken, r.taken) << r.what;
    }
}

}  // namespace
