/*
 * Checks a peer record directly, with no network traffic: hello tags and a user hash go in through
 * setters, and capabilities, client kind, family, ports and texts come out through accessors. The
 * first tests feed tables and hand-built tag words to a fresh peer. Later ones follow state that
 * depends on call order, such as the cached URL, the socket's flag and the single open data pipe.
 * The last ones swap the task under a live peer and keep reference-counted objects beyond its
 * lifetime, so declaration order and scopes in them are part of what is tested.
 */
#include "emule/emule_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_p2p_listener.h"
#include "emule/emule_p2p_tcp_handler.h"
#include "emule/emule_socket_wrapper.h"
#include "emule/emule_tag.h"
#include "platform/host_api/data_pipe.h"
#include "platform/host_api/resource.h"
#include "task/emule_download_pipe.h"
#include "task/emule_event_publisher.h"
#include "task/emule_task.h"
#include "tests/unit/task/null_task.h"

namespace {

// Fills the hash with 0x20 to 0x2F, then overwrites positions 5 and 14. Hashes built here differ
// in those two bytes only, so a different client kind between two rows must come from them. The
// result is never zero, which matters because a zero hash is a case of its own.
kademlia_uint128 hash_with(std::uint8_t byte5, std::uint8_t byte14) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x20 + i);
    bytes[5] = byte5;
    bytes[14] = byte14;
    return kademlia_uint128(bytes);
}

// Bytes 14 and 0x6F are the pair for which the table expects client_kind_emule.
const kademlia_uint128 emule_hash = hash_with(14, 0x6F);
// Neither byte matches a pair the table links to a kind, so this hash stands for a known user of
// kind other.
const kademlia_uint128 other_hash = hash_with(1, 2);

// Rows fill this aggregate by position. A field added, removed or moved here has to be changed in
// the same place in each row; neighbours of the same type, such as the six version numbers, would
// otherwise swap values without a compile error.
struct hello_case {
    const char* name;
    std::vector<emule_tag> tags;
    kademlia_uint128 user_hash;
    // Expected accessors.
    std::uint32_t aich, udp_version, compression, secure_ident, source_exchange, extended;
    // The first three come from bits 9, 8 and 7 of the 0xFE word, large_files from bit 4.
    bool required, requested, supported, large_files;
    // The low bits of the 0xFE word: 3 in misc2_require, 9 in misc2_request.
    std::uint32_t kad_version;
    // Both ports share the 0xF9 word, UDP in the low half and Kad in the high half.
    std::uint16_t udp_port, kad_port;
    std::string mod;
    // Not a plain copy of the 0xEE tag: the full eMule row has no such tag and expects true, while
    // the same hash with a 0xEE value of 1 expects false.
    bool nat_traversal;
    std::uint32_t client_kind, family;
};

// 0xFA and 0xFE words built from their fields by hand.
constexpr std::uint32_t misc1_all = (5u << 29) | (4u << 24) | (1u << 20) | (2u << 16) | (4u << 12) | (2u << 8);
// Equals 0x293: required, supported, large files and Kad version 3. Bit 8 stays clear, so a row
// using it expects requested to be false.
constexpr std::uint32_t misc2_require = (1u << 9) | (1u << 7) | (1u << 4) | 3u;
// Equals 0x189: requested and supported with Kad version 9. Bits 9 and 4 are clear, so required
// and large_files are expected false.
constexpr std::uint32_t misc2_request = (1u << 8) | (1u << 7) | 9u;

// The family rows also fix precedence and case: "TOBRIN 2.1" gives family_tobrin although it is in
// capitals, but "tobrin" together with a 0xD2 transfer peer id gives family_own, so the id wins
// over the mod text. A numeric 0x55 tag of 5 is turned into the text "mode ver=5", whereas a u16
// one is ignored.
std::vector<hello_case> hello_cases() {
    return {
        {"no tags, zero hash",
         {},
         kademlia_uint128(),
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         "",
         false,
         emule_peer::client_kind_other,
         emule_peer::family_other},
        {"full eMule hello",
         {emule_tag::make_u32(0xFA, misc1_all), emule_tag::make_u32(0xFE, misc2_require),
          emule_tag::make_u32(0xF9, (4672u << 16) | 4665u), emule_tag::make_u32(0x55, 5)},
         emule_hash,
         5,
         4,
         1,
         2,
         4,
         2,
         true,
         false,
         true,
         true,
         3,
         4665,
         4672,
         "mode ver=5",
         true,
         emule_peer::client_kind_emule,
         emule_peer::family_other},
        {"request bit and a mod text of the tobrin family",
         {emule_tag::make_u32(0xFE, misc2_request), emule_tag::make_string(0x55, "TOBRIN 2.1")},
         other_hash,
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         true,
         true,
         false,
         9,
         0,
         0,
         "TOBRIN 2.1",
         false,
         emule_peer::client_kind_other,
         emule_peer::family_tobrin},
        {"own family by mod text, MLDonkey hash",
         {emule_tag::make_string(0x55, "Qv Build 1234")},
         hash_with(0x4D, 0x4C),
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         "Qv Build 1234",
         false,
         emule_peer::client_kind_mldonkey,
         emule_peer::family_own},
        {"own family by transfer peer id, kind 52",
         {emule_tag::make_string(0xD2, "peer-1"), emule_tag::make_string(0x55, "tobrin")},
         hash_with(13, 0x6E),
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         "tobrin",
         false,
         emule_peer::client_kind_52,
         emule_peer::family_own},
        {"NAT-traversal mark on a non-eMule hash",
         {emule_tag::make_u32(0xEE, emule_peer::nat_traversal_mark)},
         other_hash,
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         "",
         true,
         emule_peer::client_kind_other,
         emule_peer::family_other},
        {"another 0xEE value on an eMule hash",
         {emule_tag::make_u32(0xEE, 1)},
         emule_hash,
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         "",
         false,
         emule_peer::client_kind_emule,
         emule_peer::family_other},
        {"tags of the wrong type give the defaults",
         {emule_tag::make_string(0xFA, "x"), emule_tag::make_string(0xFE, "y"), emule_tag::make_u16(0xF9, 7),
          emule_tag::make_u16(0x55, 5)},
         other_hash,
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         "",
         false,
         emule_peer::client_kind_other,
         emule_peer::family_other},
    };
}

TEST(emule_peer, hello_tags_give_capabilities_kind_family_and_mod_text) {
    for (const hello_case& c : hello_cases()) {
        SCOPED_TRACE(c.name);
        // A new peer for each row, so that no tag of an earlier row leaks into the next. The null
        // task shows that the accessors need none.
        emule_peer peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
        peer.set_user_hash(c.user_hash);
        for (const emule_tag& tag : c.tags) peer.set_tag(tag);
        EXPECT_EQ(peer.get_aich_version(), c.aich);
        EXPECT_EQ(peer.get_udp_version(), c.udp_version);
        EXPECT_EQ(peer.get_compression_version(), c.compression);
        EXPECT_EQ(peer.get_secure_ident_version(), c.secure_ident);
        EXPECT_EQ(peer.get_source_exchange_version(), c.source_exchange);
        EXPECT_EQ(peer.get_extended_request_version(), c.extended);
        EXPECT_EQ(peer.requires_obfuscation(), c.required);
        EXPECT_EQ(peer.requests_obfuscation(), c.requested);
        EXPECT_EQ(peer.supports_obfuscation(), c.supported);
        EXPECT_EQ(peer.supports_large_files(), c.large_files);
        EXPECT_EQ(peer.get_kad_version(), c.kad_version);
        EXPECT_EQ(peer.get_udp_port(), c.udp_port);
        EXPECT_EQ(peer.get_kad_port(), c.kad_port);
        EXPECT_EQ(peer.get_mod_version(), c.mod);
        EXPECT_EQ(peer.supports_nat_traversal(), c.nat_traversal);
        EXPECT_EQ(peer.get_client_kind(), c.client_kind);
        EXPECT_EQ(peer.get_client_family(), c.family);
        // A zero hash reads as an empty string, not as a row of zeros.
        EXPECT_EQ(peer.get_user_hash_string(), c.user_hash.is_zero() ? std::string() : c.user_hash.to_string());
    }
}

TEST(emule_peer, setters_write_hello_tags_that_the_accessors_read_back) {
    emule_peer peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
    peer.set_tag(emule_tag::make_u32(0xF9, (1u << 16) | 4665u));
    // Replaces the high half of the 0xF9 word only: 1 becomes 4672, and the UDP port 4665 in the
    // low half must survive.
    peer.set_kad_port(4672);
    EXPECT_EQ(peer.get_udp_port(), 4665);
    EXPECT_EQ(peer.get_kad_port(), 4672);

    // The 0xFE tag is made as u32 0 and gets bits 7, 8, 9; the Kad version
    // stays.
    peer.set_obfuscation_flags(0x01);
    // Flag bit 0 lands on bit 7, so 0x01 becomes 0x80 even though no 0xFE tag existed before.
    EXPECT_EQ(peer.get_tag_u32(0xFE), 1u << 7);
    peer.set_tag(emule_tag::make_u32(0xFE, 4));
    peer.set_obfuscation_flags(0x06);
    // The flags are moved up by seven: 0x06 << 7 is 0x300, bits 8 and 9. With the 4 already in the
    // low bits the word is 0x304, and bit 7 is off because flag bit 0 was not given.
    EXPECT_EQ(peer.get_tag_u32(0xFE), (1u << 8) | (1u << 9) | 4u);
    // A 0xFE tag of another type is left alone.
    peer.set_tag(emule_tag::make_string(0xFE, "odd"));
    peer.set_obfuscation_flags(0x07);
    // Stops the test here if the tag is missing, since the next line dereferences the result of
    // the lookup.
    ASSERT_NE(peer.get_tags().find(0xFE), nullptr);
    EXPECT_TRUE(peer.get_tags().find(0xFE)->is_string());

    const std::string buddy_id(16, 'b');
    peer.set_buddy_id(buddy_id);
    peer.set_buddy_ip(inet_addr("5.6.7.8"));
    peer.set_buddy_port(5000);
    peer.set_transfer_peer_id("qv-peer");
    peer.set_nick("nick one");
    // A second call replaces the first value instead of adding another tag that a lookup might
    // miss.
    peer.set_nick("nick two");
    EXPECT_EQ(peer.get_buddy_id(), buddy_id);
    EXPECT_EQ(peer.get_buddy_ip(), inet_addr("5.6.7.8"));
    EXPECT_EQ(peer.get_buddy_port(), 5000);
    EXPECT_EQ(peer.get_transfer_peer_id(), "qv-peer");
    EXPECT_EQ(peer.get_nick(), "nick two");
    // No mod text was set on this peer, so the family follows from the transfer peer id alone. The
    // check has to come before the id is removed below.
    EXPECT_EQ(peer.get_client_family(), emule_peer::family_own);

    // An empty transfer peer id removes the tag.
    peer.set_transfer_peer_id("");
    EXPECT_EQ(peer.get_tags().find(0xD2), nullptr);
}

TEST(emule_peer, url_is_made_once_and_address_kind_and_timeout_follow_the_record) {
    emule_peer peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
    // This first call fixes the text. It must come before set_port, or the later comparison with
    // port 4662 would not show that the URL is kept.
    EXPECT_EQ(peer.get_url(), "emule://1.2.3.4:4662");
    EXPECT_EQ(peer.get_address_text(), "1.2.3.4");
    peer.set_port(80);
    EXPECT_EQ(peer.get_port(), 80);
    EXPECT_EQ(peer.get_url(), "emule://1.2.3.4:4662");
    // A port of 0 is ignored.
    peer.set_port(0);
    EXPECT_EQ(peer.get_port(), 80);
    EXPECT_EQ(peer.get_kind(), resource_kind_high_id);

    // The two sides of the boundary: 0x00FFFFFF is the highest low id, and the next value,
    // 0x01000000, is already an address.
    emule_peer low(0x00FFFFFF, 4662, nullptr, 0);
    emule_peer high(0x01000000, 4662, nullptr, 0);
    EXPECT_TRUE(low.is_low_id());
    EXPECT_EQ(low.get_kind(), resource_kind_low_id);
    EXPECT_FALSE(high.is_low_id());
    EXPECT_EQ(high.get_kind(), resource_kind_high_id);

    // Indexed by state: states 2 and 3 have the long timeout of 660000, and 0, 1 and 4 have 60000.
    const std::uint32_t expected_timeouts[] = {60000, 60000, 660000, 660000, 60000};
    for (std::uint32_t state = 0; state < 5; ++state) {
        peer.set_state(state);
        EXPECT_EQ(peer.get_timeout(), expected_timeouts[state]) << "state " << state;
    }

    // The fixed answers and the sequence counter.
    EXPECT_EQ(peer.get_value_3(), 1u);
    EXPECT_EQ(peer.get_value_4(), 400u);
    EXPECT_EQ(peer.get_value_10(), -1);
    EXPECT_EQ(peer.get_value_11(), -1);
    EXPECT_EQ(peer.get_value_13(), -1);
    // The counter is raised before it is returned, so the first number is 1 and 0 is never the
    // first answer.
    EXPECT_EQ(peer.next_sequence(), 1u);
    EXPECT_EQ(peer.next_sequence(), 2u);
}

TEST(emule_peer, obfuscation_is_decided_from_the_hello_once_the_user_hash_is_known) {
    emule_peer peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
    // The pointer is fetched once and read after each decision, so the test relies on the handler
    // keeping this socket throughout.
    emule_socket_wrapper* socket = peer.get_handler()->socket();
    ASSERT_NE(socket, nullptr);
    // At construction the hash is zero: the connection starts plain.
    EXPECT_FALSE(socket->is_obfuscated());

    peer.set_tag(emule_tag::make_u32(0xFE, misc2_require));
    // The tag already demands it, but with a zero user hash the decision changes nothing.
    peer.decide_obfuscation();
    EXPECT_FALSE(socket->is_obfuscated());

    peer.set_user_hash(emule_hash);
    peer.decide_obfuscation();
    EXPECT_TRUE(socket->is_obfuscated());

    // Supported but neither requested nor required: left as it is.
    peer.set_tag(emule_tag::make_u32(0xFE, 1u << 7));
    // This step proves something only because the flag is already true: a decision that cleared it
    // by default would fail here. The order of the steps therefore matters.
    peer.decide_obfuscation();
    EXPECT_TRUE(socket->is_obfuscated());

    // Not supported: cleared.
    peer.set_tag(emule_tag::make_u32(0xFE, 0));
    peer.decide_obfuscation();
    EXPECT_FALSE(socket->is_obfuscated());
}

TEST(emule_peer, data_pipe_is_made_once_and_again_after_it_is_closed) {
    emule_peer peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
    // The upload pipe exists from construction, while the download pipe appears only with the
    // first get_data_pipe call.
    EXPECT_NE(peer.get_upload_pipe(), nullptr);
    EXPECT_EQ(peer.get_download_pipe(), nullptr);

    IDataPipe* first = peer.get_data_pipe();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(peer.get_download_pipe(), nullptr);
    // While a pipe is open a second request gets null, not another reference to the same pipe, so
    // a caller has to check the result.
    EXPECT_EQ(peer.get_data_pipe(), nullptr);

    // A pipe that is not the peer's own is ignored.
    emule_peer other(inet_addr("1.2.3.5"), 4662, nullptr, 0);
    IDataPipe* foreign = other.get_data_pipe();
    ASSERT_NE(foreign, nullptr);
    peer.close_data_pipe(foreign);
    // Closing compares the pointer with the peer's own pipe; had it closed whatever was open, this
    // would be null.
    EXPECT_NE(peer.get_download_pipe(), nullptr);

    peer.close_data_pipe(first);
    EXPECT_EQ(peer.get_download_pipe(), nullptr);
    // The caller's reference keeps the closed pipe alive until released.
    first->Release();
    foreign->Release();

    IDataPipe* second = peer.get_data_pipe();
    ASSERT_NE(second, nullptr);
    // Released without close_data_pipe: this drops the caller's reference only, and the peer's own
    // side ends with the peer.
    second->Release();
}

TEST(emule_peer, resource_query_answers_the_one_cresource) {
    emule_peer peer(inet_addr("10.0.0.1"), 4662, nullptr, 0);
    IResource* resource = peer.get_resource_object();
    ASSERT_NE(resource, nullptr);
    // Repeated calls give the same object and leave the caller nothing to release, unlike
    // get_resource below.
    EXPECT_EQ(peer.get_resource_object(), resource);
    EXPECT_EQ(peer.get_held_resource(), resource);

    void* out = nullptr;
    ASSERT_EQ(peer.get_resource(IID_IResource, &out), S_OK);
    EXPECT_EQ(out, resource);
    // get_resource hands out a counted reference, which has to be given back here.
    static_cast<IResource*>(out)->Release();
    EXPECT_EQ(peer.get_resource(IID_IDataPipe, &out), E_NOINTERFACE);
    // out still held the pointer from the successful query, so this shows that a failed query
    // clears it and leaves no stale pointer behind.
    EXPECT_EQ(out, nullptr);
}

// A task with a publisher, a window offset and nothing else.
class offset_task : public null_task {
public:
    explicit offset_task(std::uint64_t offset) : null_task(), _offset(offset) {}

    emule_event_publisher publisher;

    // Points into the task itself, so a peer must leave the task before the task is destroyed.
    emule_event_publisher* get_event_publisher() override { return &publisher; }
    std::uint64_t get_window_offset() override { return _offset; }
    // Counted per task, which lets a test tell which of two tasks was told about a pipe.
    void on_pipe_created(IDataPipe*) override { ++pipes_created; }
    void on_pipe_closed(IDataPipe*) override { ++pipes_closed; }

    int pipes_created = 0;
    int pipes_closed = 0;

private:
    std::uint64_t _offset;
};

// The null listener supplies the other events, so only queue ranks are counted.
class counting_listener : public emule_p2p_null_listener {
public:
    int queue_ranks = 0;
    void on_queue_rank(emule_p2p_peer*, std::uint32_t) override { ++queue_ranks; }
};

TEST(emule_peer, a_task_gives_its_publisher_and_window_offset_and_leaving_it_drops_the_publisher) {
    // Declared outside the block because the publisher inside it keeps a pointer to this listener
    // and must go first.
    counting_listener heard;
    std::uint64_t offset_seen = 0;
    {
        offset_task first(9728000);
        first.publisher.add_listener(&heard);
        emule_peer peer(inet_addr("1.2.3.4"), 4662, &first, 0);
        EXPECT_EQ(peer.get_task(), &first);
        // Sent through the handler's own listener, so the count rises only if the constructor
        // connected the handler to the task's publisher.
        peer.get_handler()->listener().on_queue_rank(&peer, 3);
        EXPECT_EQ(heard.queue_ranks, 1);
        ASSERT_NE(peer.get_upload_pipe(), nullptr);

        // The pipe handed to the dispatcher is told to the task, and so is
        // its close; both pipes take the task's window offset.
        IDataPipe* pipe = peer.get_data_pipe();
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(first.pipes_created, 1);
        // Declared after the peer and so destroyed before it. That is why the peer has to be given
        // a null task before the block ends.
        offset_task second(4096);
        peer.set_task(&second);
        // Read before the close, after which get_download_pipe returns null. The pipe was opened
        // under the first task with 9728000, yet 4096 is expected, so a change of task reaches a
        // pipe that is already open.
        offset_seen = peer.get_download_pipe()->get_window_offset();
        peer.close_data_pipe(pipe);
        // The close is told to the task the peer has now, not to the one that saw the pipe
        // created: second counts 1 and first stays at 0.
        EXPECT_EQ(second.pipes_closed, 1);
        EXPECT_EQ(first.pipes_closed, 0);
        pipe->Release();

        // Without a task the handler's events reach no old publisher.
        peer.set_task(nullptr);
        // The first task and its publisher are still alive here, so an unchanged count means the
        // handler was really disconnected, not that the listener had gone.
        peer.get_handler()->listener().on_queue_rank(&peer, 4);
        EXPECT_EQ(heard.queue_ranks, 1);
    }
    EXPECT_EQ(offset_seen, 4096u);
}

// The host may hold the pipe and the resource after the peer is gone: both
// are cut off from it, and calling them reaches no freed peer.
TEST(emule_peer, a_pipe_and_a_resource_kept_by_the_host_outlive_the_peer) {
    IDataPipe* pipe = nullptr;
    IResource* resource = nullptr;
    {
        emule_peer peer(inet_addr("1.2.3.4"), 4662, nullptr, 0);
        pipe = peer.get_data_pipe();
        ASSERT_NE(pipe, nullptr);
        resource = peer.get_resource_object();
        // get_resource_object gives no reference of its own, so one is taken here to keep the
        // object alive past the peer.
        resource->AddRef();
    }
    // From here the peer is destroyed, and these calls must cope without it.
    pipe->Open();
    pipe->Close();
    // A non-null marker that is no real object. GetResource has to overwrite it even when it has
    // nothing to give, or the Release below would be called on address 1.
    IResource* of_pipe = reinterpret_cast<IResource*>(1);
    pipe->GetResource(&of_pipe);
    if (of_pipe != nullptr) of_pipe->Release();
    std::uint32_t kind = 7;
    // With its peer gone the resource reports failure instead of an invented kind.
    EXPECT_EQ(resource->GetKind(&kind), E_FAIL);
    // Release returns the remaining count. Zero means the test held the last reference, so the
    // peer had given up its own when it was destroyed and nothing leaks.
    EXPECT_EQ(pipe->Release(), 0u);
    EXPECT_EQ(resource->Release(), 0u);
}

}  // namespace
