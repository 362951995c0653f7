/*
 * Exercises the IResource object that an emule_peer hands out, and the resource class that reads
 * such an object from the other side. The tests call the interface, then compare the answers with
 * the peer's own state, so a slot wired to the wrong method shows up as a wrong value. The last
 * test covers lifetime: the interface object is counted separately and can remain after its peer
 * is destroyed, when it must answer without touching the peer.
 */
#include "com_class/resource_object.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "emule/emule_peer.h"
#include "emule/resource.h"
#include "kp_common/com_utility/string_setter.h"
#include "platform/host_api/data_pipe.h"

namespace {

TEST(CResource, every_slot_reaches_the_peer_through_the_host_interface) {
    emule_peer peer(inet_addr("10.0.0.1"), 4662, nullptr, 0);
    IResource* face = peer.get_resource_object();
    ASSERT_NE(face, nullptr);

    // The old text makes it visible that the setter replaces the string instead of appending to
    // it.
    std::string text = "old";
    CStringSetter setter(&text);
    EXPECT_EQ(face->GetAddressText(&setter), S_OK);
    EXPECT_EQ(text, "10.0.0.1");
    EXPECT_EQ(face->GetUrl(&setter), S_OK);
    EXPECT_EQ(text, "emule://10.0.0.1:4662");

    std::uint32_t u = 0;
    std::int32_t i = 0;
    EXPECT_EQ(face->QueryValue5(&u), S_OK);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(face->QueryValue6(&u), S_OK);
    EXPECT_EQ(u, 400u);
    EXPECT_EQ(face->GetKind(&u), S_OK);
    EXPECT_EQ(u, resource_kind_high_id);
    EXPECT_EQ(face->QueryValue12(&i), S_OK);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(face->QueryValue13(&i), S_OK);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(face->QueryValue15(&i), S_OK);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(face->QueryFlag10(), S_FALSE);
    EXPECT_EQ(face->QueryFlag11(), S_FALSE);
    EXPECT_EQ(face->QueryFlag18(), S_FALSE);
    peer.set_state(3);
    EXPECT_EQ(face->GetTimeout(&u), S_OK);
    EXPECT_EQ(u, 660000u);

    // S_FALSE is a success code as well, so yes and no are told apart by the exact value, not by a
    // success check.
    EXPECT_EQ(face->IsMarked(), S_FALSE);
    EXPECT_EQ(face->Mark(), S_OK);
    EXPECT_EQ(face->IsMarked(), S_OK);
    EXPECT_TRUE(peer.is_marked());

    EXPECT_EQ(face->NextSequence(&u), S_OK);
    // Only the step between two calls is checked here; the mirror test below pins the first values
    // of a new peer to 1 and 2.
    const std::uint32_t first = u;
    EXPECT_EQ(face->NextSequence(&u), S_OK);
    EXPECT_EQ(u, first + 1);

    // Starting at 7 proves that the zeros were written by the call.
    std::uint64_t a = 7, b = 7;
    EXPECT_EQ(face->QueryValues20(&a, &b), S_OK);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);

    IDataPipe* pipe = nullptr;
    EXPECT_EQ(face->GetDataPipe(&pipe), S_OK);
    ASSERT_NE(pipe, nullptr);
    // The non-null start value shows that a second request, made while the pipe is open, succeeds
    // but writes null.
    IDataPipe* again = reinterpret_cast<IDataPipe*>(1);
    EXPECT_EQ(face->GetDataPipe(&again), S_OK);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(face->CloseDataPipe(pipe), S_OK);
    EXPECT_EQ(peer.get_download_pipe(), nullptr);
    // Closing detaches the pipe from the peer, yet the reference handed out by GetDataPipe still
    // belongs to the caller.
    pipe->Release();

    EXPECT_EQ(face->GetAddressText(nullptr), E_POINTER);
    EXPECT_EQ(face->QueryValue5(nullptr), E_POINTER);
}

TEST(CResource, answers_its_own_interfaces_only) {
    emule_peer peer(inet_addr("10.0.0.1"), 4662, nullptr, 0);
    IResource* face = peer.get_resource_object();
    void* out = nullptr;
    ASSERT_EQ(face->QueryInterface(IID_IResource, &out), S_OK);
    EXPECT_EQ(out, face);
    face->Release();
    ASSERT_EQ(face->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(face));
    face->Release();
    EXPECT_EQ(face->QueryInterface(IID_IDataPipe, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

// The kernel-side mirror reads a host resource through its slots: here the
// CResource of another peer, so both directions cross the vtable.
TEST(CResource, the_resource_base_mirrors_a_held_interface) {
    emule_peer peer(inet_addr("192.168.1.9"), 4711, nullptr, 0);
    peer.set_state(2);
    resource mirror(peer.get_resource_object());
    EXPECT_EQ(mirror.get_address_text(), "192.168.1.9");
    EXPECT_EQ(mirror.get_url(), "emule://192.168.1.9:4711");
    // The mirror's getter numbers run two below the interface's: get_value_3 answers as
    // QueryValue5 does, get_value_10 as QueryValue12, get_values_18 as QueryValues20.
    EXPECT_EQ(mirror.get_value_3(), 1u);
    EXPECT_EQ(mirror.get_value_4(), 400u);
    EXPECT_EQ(mirror.get_value_10(), -1);
    EXPECT_EQ(mirror.get_timeout(), 660000u);
    EXPECT_FALSE(mirror.is_marked());
    mirror.mark();
    EXPECT_TRUE(mirror.is_marked());
    EXPECT_TRUE(peer.is_marked());
    EXPECT_EQ(mirror.next_sequence(), 1u);
    EXPECT_EQ(mirror.next_sequence(), 2u);
    std::uint64_t a = 1, b = 1;
    mirror.get_values_18(a, b);
    EXPECT_EQ(a + b, 0u);

    // Without an interface behind it, the mirror gives neutral answers instead of dereferencing
    // null.
    resource empty;
    EXPECT_EQ(empty.get_url(), "");
    EXPECT_FALSE(empty.is_marked());
    EXPECT_EQ(empty.get_data_pipe(), nullptr);
}

// A reference that the host keeps after the peer is gone reaches no one.
TEST(CResource, outlives_its_peer_without_reaching_it) {
    IResource* kept = nullptr;
    {
        emule_peer peer(inet_addr("10.0.0.2"), 4662, nullptr, 0);
        kept = peer.get_resource_object();
        // Without this extra reference the pointer would not be kept alive past the peer's scope.
        kept->AddRef();
    }
    std::uint32_t value = 0;
    EXPECT_EQ(kept->GetKind(&value), E_FAIL);
    // A yes-or-no question falls back to no, while calls that need the peer report failure.
    EXPECT_EQ(kept->IsMarked(), S_FALSE);
    EXPECT_EQ(kept->Mark(), E_FAIL);
    EXPECT_EQ(kept->Release(), 0u);
}

}  // namespace
