#include "task/p2p_acceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A transfer layer that keeps the acceptors registered with it and holds a
// reference on each, as the host's does.
class recording_transfer_layer : public IP2pTransferLayer_reserved_stubs {
public:
    std::vector<IP2pConnectionAcceptor*> acceptors;
    ULONG refs = 1;

    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT IsFirewalled() override { return S_FALSE; }
    HRESULT GetLocalIp(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetPublicIp(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetListenPort(std::uint16_t*) override { return E_NOTIMPL; }
    HRESULT GetNetworkType(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetLocalPeerId(IStringSetter*) override { return E_NOTIMPL; }
    HRESULT GetMappedAddress(std::uint32_t*, std::uint16_t*) override { return E_FAIL; }
    HRESULT GetNetworkState(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT RegisterAcceptor(IP2pConnectionAcceptor* acceptor) override {
        acceptor->AddRef();
        std::uint32_t length = 0;
        acceptor->GetSniffLength(&length);
        sniff_length = length;
        acceptors.push_back(acceptor);
        return S_OK;
    }
    HRESULT UnregisterAcceptor(IP2pConnectionAcceptor* acceptor) override {
        for (auto at = acceptors.begin(); at != acceptors.end(); ++at) {
            if (*at == acceptor) {
                acceptors.erase(at);
                acceptor->Release();
                return S_OK;
            }
        }
        return S_FALSE;
    }
    HRESULT Connect(std::uint32_t, const char*, std::uint8_t, IP2pConnection** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    std::uint32_t sniff_length = 0;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

// Which first bytes the acceptor claims: the three protocol bytes, or a
// first little-endian word above 0xFFFF (an obfuscation handshake); with
// fewer than four bytes, the first byte alone.
TEST(CP2pAcceptor, claims_by_the_first_bytes) {
    struct row {
        const char* name;
        std::string first;
        bool claimed;
    };
    const row rows[] = {
        {"eDonkey header", bytes({0xE3, 0x05, 0x00, 0x00, 0x00, 0x01}), true},
        {"eMule header", bytes({0xC5, 0x05, 0x00, 0x00, 0x00, 0x40}), true},
        {"packed header", bytes({0xD4, 0x00, 0x00, 0x00}), true},
        {"word 0x41", bytes({0x41, 0x00, 0x00, 0x00}), false},
        {"word 0x10041", bytes({0x41, 0x00, 0x01, 0x00}), true},
        {"word 0xFFFF", bytes({0xFF, 0xFF, 0x00, 0x00}), false},
        {"word 0x10000", bytes({0x00, 0x00, 0x01, 0x00}), true},
        {"word 0xFFFFFFFF", bytes({0xFF, 0xFF, 0xFF, 0xFF}), true},
        {"HTTP request", std::string("GET / HTTP/1.1\r\nHost"), true},
        {"BitTorrent handshake",
         std::string("\x13"
                     "BitTorrent protocol"),
         true},
        {"all zero", std::string(20, '\0'), false},
        {"one protocol byte", bytes({0xE3}), true},
        {"two bytes, protocol first", bytes({0xC5, 0x01}), true},
        {"three bytes that would be a large word", bytes({0x41, 0x00, 0x01}), false},
        {"one other byte", bytes({0xFF}), false},
        {"nothing", std::string(), false},
    };
    CP2pAcceptor acceptor(nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(r.first.data());
        EXPECT_EQ(acceptor.Claim(data, static_cast<std::uint32_t>(r.first.size())), r.claimed ? S_OK : S_FALSE);
    }
    EXPECT_EQ(acceptor.Claim(nullptr, 4), S_FALSE);
}

TEST(CP2pAcceptor, registers_while_started) {
    recording_transfer_layer layer;
    {
        CP2pAcceptor acceptor(&layer);
        EXPECT_EQ(layer.refs, 2u);
        EXPECT_FALSE(acceptor.is_started());

        // Any non-null manager: nothing is accepted in this test.
        EXPECT_EQ(acceptor.start(reinterpret_cast<emule_connection_manager*>(&layer)), S_OK);
        ASSERT_EQ(layer.acceptors.size(), 1u);
        EXPECT_EQ(layer.sniff_length, 20u);
        EXPECT_TRUE(acceptor.is_started());
        EXPECT_EQ(acceptor.ref_count(), 2u);
        // A second start registers nothing more.
        acceptor.start(reinterpret_cast<emule_connection_manager*>(&layer));
        EXPECT_EQ(layer.acceptors.size(), 1u);

        EXPECT_EQ(acceptor.stop(), S_OK);
        EXPECT_TRUE(layer.acceptors.empty());
        EXPECT_FALSE(acceptor.is_started());
        EXPECT_EQ(acceptor.ref_count(), 1u);
        // Accept while stopped takes nothing (and touches no manager).
        EXPECT_EQ(acceptor.Accept(nullptr), S_OK);

        void* face = nullptr;
        ASSERT_EQ(acceptor.QueryInterface(IID_IP2pConnectionAcceptor, &face), S_OK);
        EXPECT_EQ(face, static_cast<IP2pConnectionAcceptor*>(&acceptor));
        static_cast<IUnknown*>(face)->Release();
        ASSERT_EQ(acceptor.QueryInterface(IID_IUnknown, &face), S_OK);
        static_cast<IUnknown*>(face)->Release();
        EXPECT_EQ(acceptor.QueryInterface(IID_IP2pTransferLayer, &face), E_NOINTERFACE);
        EXPECT_EQ(face, nullptr);
    }
    // The acceptor gave back its reference on the layer.
    EXPECT_EQ(layer.refs, 1u);
}
