#include "host/services/p2p_transfer_layer_imp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/services/value_store.h"
#include "platform/host_api/string_setter.h"

namespace {

class recorded_string final : public IStringSetter {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT assign(std::uint32_t length, const char* characters) override {
        value.assign(characters, length);
        return S_OK;
    }
    std::string value;
};

std::uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

class p2p_transfer_layer_imp_test : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/p2p_transfer_layer_imp_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_folder); }

    struct stores {
        std::unique_ptr<value_store> settings;
        std::unique_ptr<value_store> stats;
    };
    stores open_stores() {
        std::string error;
        auto database = store_database::open(_folder + "/settings.sqlite", error);
        EXPECT_TRUE(database) << error;
        stores opened{value_store::open(database, "settings", error), value_store::open(database, "stat_data", error)};
        EXPECT_TRUE(opened.settings && opened.stats) << error;
        return opened;
    }

private:
    std::string _folder;
};

TEST_F(p2p_transfer_layer_imp_test, the_peer_id_is_made_once_and_kept) {
    std::string first;
    {
        auto opened = open_stores();
        first = read_transfer_layer_config(ipv4("127.0.0.2"), *opened.settings, *opened.stats).peer_id;
    }
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;

    auto opened = open_stores();
    EXPECT_EQ(read_transfer_layer_config(ipv4("127.0.0.2"), *opened.settings, *opened.stats).peer_id, first);
    std::string stored;
    EXPECT_EQ(opened.stats->get_string("host", "peer_id", stored), S_OK);
    EXPECT_EQ(stored, first);

    // A stored id that is not one is replaced (and the new one kept).
    opened.stats->set_string("host", "peer_id", "not-a-peer-id\n");
    const std::string replaced = read_transfer_layer_config(ipv4("127.0.0.2"), *opened.settings, *opened.stats).peer_id;
    EXPECT_EQ(replaced.size(), 32u);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(opened.stats->get_string("host", "peer_id", stored), S_OK);
    EXPECT_EQ(stored, replaced);
}

TEST_F(p2p_transfer_layer_imp_test, the_listen_port_comes_from_its_setting) {
    auto opened = open_stores();
    struct case_ {
        const char* set;  // null: absent
        std::int64_t value;
        std::uint16_t expected;
    } cases[] = {
        {nullptr, 0, default_listen_port}, {"int", 4711, 4711}, {"int", 0, default_listen_port},
        {"int", 65536, default_listen_port}, {"int", -1, default_listen_port}, {"text", 0, default_listen_port},
    };
    for (const case_& c : cases) {
        if (c.set != nullptr && std::string(c.set) == "int")
            opened.settings->set_int("host", "listen_port", c.value);
        else if (c.set != nullptr)
            opened.settings->set_string("host", "listen_port", "high");
        EXPECT_EQ(read_transfer_layer_config(ipv4("127.0.0.3"), *opened.settings, *opened.stats).listen_port,
                  c.expected)
            << (c.set ? c.set : "absent") << " " << c.value;
    }
}

TEST_F(p2p_transfer_layer_imp_test, answers_the_queries_from_its_configuration) {
    transfer_layer_config config;
    config.local_ipv4 = ipv4("127.0.0.5");
    config.public_ipv4 = ipv4("127.0.0.5");
    config.listen_port = 4662;
    config.peer_id = "00112233445566778899AABBCCDDEEFF";
    IP2pTransferLayer* layer = nullptr;
    ASSERT_EQ(create_p2p_transfer_layer(config, &layer), S_OK);

    std::uint32_t address = 0;
    EXPECT_EQ(layer->GetLocalIp(&address), S_OK);
    EXPECT_EQ(address, ipv4("127.0.0.5"));  // network byte order: 7F 00 00 05 in memory
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&address)[0], 0x7F);
    EXPECT_EQ(layer->GetPublicIp(&address), S_OK);
    EXPECT_EQ(address, ipv4("127.0.0.5"));
    std::uint16_t port = 0;
    EXPECT_EQ(layer->GetListenPort(&port), S_OK);
    EXPECT_EQ(port, 4662);
    recorded_string peer_id;
    EXPECT_EQ(layer->GetLocalPeerId(&peer_id), S_OK);
    EXPECT_EQ(peer_id.value, config.peer_id);
    std::uint32_t state = 99;
    EXPECT_EQ(layer->GetNetworkState(&state), S_OK);
    EXPECT_EQ(state, 0u);  // ready

    // Without a listener of its own the host cannot be reached: firewalled,
    // and no mapping.
    EXPECT_EQ(layer->IsFirewalled(), S_OK);
    std::uint32_t mapped_ip = 1;
    std::uint16_t mapped_port = 1;
    EXPECT_LT(layer->GetMappedAddress(&mapped_ip, &mapped_port), 0);
    EXPECT_EQ(mapped_ip, 0u);
    EXPECT_EQ(mapped_port, 0);

    // Listening and connecting are refused clearly.
    IP2pConnection* connection = reinterpret_cast<IP2pConnection*>(&state);
    EXPECT_EQ(layer->Connect(0, "", 0x2A, &connection), E_NOTIMPL);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(layer->RegisterAcceptor(nullptr), E_NOTIMPL);
    EXPECT_EQ(layer->GetLocalIp(nullptr), E_POINTER);
    layer->Release();
}

}  // namespace
