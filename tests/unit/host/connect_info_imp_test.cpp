#include "host/services/connect_info_imp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

IConnectInfo* make(std::vector<host_message>* seen = nullptr) {
    void* out = nullptr;
    EXPECT_EQ(CConnectInfo::create(IID_IConnectInfo, &out,
                                   [seen](const host_message& m) {
                                       if (seen != nullptr) seen->push_back(m);
                                   }),
              S_OK);
    return static_cast<IConnectInfo*>(out);
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

TEST(connect_info_imp, get_messages_writes_whole_messages_oldest_first_in_the_documented_layout) {
    std::vector<host_message> seen;
    IConnectInfo* object = make(&seen);
    object->Message(2, 1, -1, 0);
    object->MessageWithText(4, 123, 3, "abc", -1, 0);
    object->MessageWithNumber(2, 122, 0x01020304, 2, "hi", 5, 6);
    object->MessageWithPort(2, 2, 9, "127.0.0.5", 4661, -1, 0);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].context1, 5);

    // Too small for the count and the first message: nothing is taken.
    std::uint8_t buffer[64] = {};
    std::uint32_t filled = 0;
    std::int32_t status = 0;
    EXPECT_EQ(object->GetMessages(buffer, 19, &filled, &status), S_FALSE);
    EXPECT_EQ(status, connect_info_buffer_too_small);
    EXPECT_EQ(filled, 20u);

    // 20 + 19 bytes hold the first two messages, not the third.
    ASSERT_EQ(object->GetMessages(buffer, 4 + 16 + 19 + 17, &filled, &status), S_OK);
    EXPECT_EQ(status, 0);
    const std::string expected =
        le32(2) + le32(2) + le32(1) + le32(0) + le32(0) + le32(4) + le32(123) + le32(0) + le32(3) + "abc";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), filled), expected);

    ASSERT_EQ(object->GetMessages(buffer, sizeof(buffer), &filled, &status), S_OK);
    const std::string rest = le32(2) + le32(2) + le32(122) + le32(0x01020304) + le32(2) + "hi" + le32(2) + le32(2) +
                             le32(4661) + le32(9) + "127.0.0.5";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), filled), rest);

    // Empty: a count of 0.
    ASSERT_EQ(object->GetMessages(buffer, sizeof(buffer), &filled, &status), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), filled), le32(0));
    EXPECT_EQ(object->GetMessages(buffer, sizeof(buffer), nullptr, &status), E_POINTER);
    object->Release();
}

TEST(connect_info_imp, the_queue_keeps_the_newest_messages_and_the_server_link_view_follows_its_messages) {
    IConnectInfo* object = make();
    for (std::uint32_t i = 0; i < CConnectInfo::max_queued + 5; ++i) object->Message(2, i, -1, 0);
    EXPECT_EQ(static_cast<CConnectInfo*>(object)->queued(), CConnectInfo::max_queued);
    std::vector<std::uint8_t> buffer(64);
    std::uint32_t filled = 0;
    std::int32_t status = 0;
    ASSERT_EQ(object->GetMessages(buffer.data(), 24, &filled, &status), S_OK);
    EXPECT_EQ(buffer[8], 5);  // the oldest kept is id 5

    object->MessageWithPort(2, 1, 9, "127.0.0.7", 4661, -1, 0);
    EXPECT_EQ(last_server_link_view().state, 1u);
    object->MessageWithPort(2, 2, 9, "127.0.0.7", 4661, -1, 0);
    host_server_link_view view = last_server_link_view();
    EXPECT_EQ(view.address, "127.0.0.7");
    EXPECT_EQ(view.port, 4661);
    EXPECT_EQ(view.state, 2u);
    object->MessageWithPort(4, 142, 9, "127.0.0.7", 4661, -1, 0);
    EXPECT_EQ(last_server_link_view().state, 0u);
    object->Release();
}

TEST(connect_info_imp, every_id_the_kernel_sends_has_a_text_and_lines_read_well) {
    for (std::uint32_t id :
         {1u,   2u,   14u,  42u,  43u,  70u,  96u,  98u,  99u,  100u, 105u, 106u, 107u, 108u, 109u, 110u, 111u, 112u,
          113u, 114u, 115u, 116u, 117u, 118u, 119u, 120u, 121u, 122u, 123u, 124u, 125u, 126u, 127u, 128u, 129u, 130u,
          133u, 134u, 135u, 136u, 137u, 138u, 139u, 140u, 141u, 142u, 143u, 144u, 145u, 146u, 147u, 148u, 149u})
        EXPECT_NE(host_message_text(id), "message " + std::to_string(id)) << id;
    EXPECT_EQ(host_message_text(9999), "message 9999");

    host_message m;
    m.id = 2;
    m.form = host_message::kind::port;
    m.text = "127.0.0.5";
    m.number = 4661;
    EXPECT_EQ(host_message_line(m), "connected to server: 127.0.0.5:4661");
    m = {};
    m.id = 123;
    m.form = host_message::kind::text;
    m.text = "ERROR: full";
    EXPECT_EQ(host_message_line(m), "server message: ERROR: full");
    EXPECT_FALSE(host_message_always_shown(m));
    m.form = host_message::kind::port;
    m.number = 4661;
    EXPECT_EQ(host_message_line(m), "server message: ERROR: full:4661");
    EXPECT_TRUE(host_message_always_shown(m));
    m.id = 124;
    EXPECT_TRUE(host_message_always_shown(m));
    m.form = host_message::kind::text;
    m.text = " ";
    EXPECT_EQ(host_message_line(m), "server warning");
    // A GBK text of the kernel is printed as UTF-8.
    m.text = "\xD7\xD4\xB6\xAF";
    EXPECT_EQ(host_message_line(m), "server warning: \xE8\x87\xAA\xE5\x8A\xA8");
    m = {};
    m.id = 116;
    EXPECT_EQ(host_message_line(m), "a part was verified");
    EXPECT_FALSE(host_message_always_shown(m));
}

}  // namespace
