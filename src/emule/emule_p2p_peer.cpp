/*
 * Derives what a remote client can do from its hello tags and user hash. The tag readers look the
 * tag up on each call and check its type first, so a missing or mistyped tag reads as 0 or empty.
 */
#include "emule/emule_p2p_peer.h"

std::uint32_t emule_p2p_peer::get_tag_u32(std::uint8_t name) const {
    const emule_tag* tag = get_tags().find(name);
    return tag != nullptr && tag->is_u32() ? tag->get_u32() : 0;
}

std::string emule_p2p_peer::get_transfer_peer_id() const {
    const emule_tag* tag = get_tags().find(tag_transfer_peer_id);
    return tag != nullptr && tag->is_string() ? tag->get_string() : std::string();
}

// A tag value of 0x00110500 gives 1 here and 5 as the extended request version.
std::uint32_t emule_p2p_peer::get_compression_version() const { return (get_tag_u32(tag_misc_options_1) >> 20) & 0x0F; }

std::uint32_t emule_p2p_peer::get_extended_request_version() const {
    return (get_tag_u32(tag_misc_options_1) >> 8) & 0x0F;
}

bool emule_p2p_peer::supports_large_files() const { return (get_tag_u32(tag_misc_options_2) >> 4) & 1; }

bool emule_p2p_peer::has_emule_user_hash() const {
    const std::uint8_t* hash = get_user_hash().data();
    return hash[5] == 14 && hash[14] == 0x6F;
}
