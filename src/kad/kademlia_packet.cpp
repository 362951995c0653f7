/*
 * Reads the records inside Kad packets and builds whole outgoing datagrams. Each make_ function
 * writes a header and body to a local emule_stream and returns its contents through bytes_of, so a
 * failed write shows up once, at the end. Requests choose opcode and layout by the receiver's
 * version, with the switch at 2 for bootstrap, hello and closest requests, 3 for searches and 4
 * for publishing. Answers take the opcode from the caller instead. The readers report failure
 * through their result and the stream's state.
 */
#include "kad/kademlia_packet.h"

#include <algorithm>

#include "emule/emule_stream.h"

namespace kad_packet {

namespace {

std::string bytes_of(const emule_stream& out) {
    // A failed stream gives an empty string, never part of a datagram; callers of the make_
    // functions see a failure only as an empty result.
    if (!out.good()) return std::string();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

void header(emule_stream& out, std::uint8_t opcode) {
    out.write_u8(protocol_kad);
    out.write_u8(opcode);
}

// The long form of a tag: the same value, written with a u16 name length.
emule_tag long_form_of(const emule_tag& tag) {
    const emule_tag_name name(tag.name());
    if (tag.is_u8()) return emule_tag::make_u8(name, tag.get_u8(), true);
    if (tag.is_u16()) return emule_tag::make_u16(name, tag.get_u16(), true);
    if (tag.is_u32()) return emule_tag::make_u32(name, tag.get_u32(), true);
    if (tag.is_u64()) {
        // make_u64 takes the low half first: 0x100000002 is passed as 2, then 1.
        const std::uint64_t value = tag.get_integer();
        return emule_tag::make_u64(name, static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32),
                                   true);
    }
    if (tag.is_hash()) return emule_tag::make_hash(name, tag.get_hash(), true);
    if (tag.is_string()) return emule_tag::make_string(name, tag.get_string(), true);
    if (tag.is_blob()) return emule_tag::make_blob(name, tag.get_string(), true);
    // A tag of none of the kinds above keeps the form it came with.
    return tag;
}

}  // namespace

bool read_contact(emule_stream& in, kademlia_node& out) {
    // The order of the reads is the wire order and must match write_contact. The stream is checked
    // once, after the last field, so on false the contact may be partly filled and must not be
    // used.
    out.set_id(in.read_u128());
    out.set_ip(in.read_u32());
    out.set_udp_port(in.read_u16());
    out.set_tcp_port(in.read_u16());
    out.set_version(in.read_u8());
    return in.good();
}

bool read_contacts(emule_stream& in, std::size_t count, std::vector<kademlia_node>& out) {
    // Dividing the bytes left, rather than multiplying the count, cannot overflow. With 60 bytes
    // left 2 records fit, so a count of 3 fails here before any memory is reserved.
    if (count > in.remaining() / contact_record_size) {
        in.set_failed();
        return false;
    }
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        kademlia_node contact;
        if (!read_contact(in, contact)) return false;
        out.push_back(contact);
    }
    return true;
}

bool read_tags(emule_stream& in, emule_tag_list& out) {
    const std::uint8_t count = in.read_u8();
    // The 8-bit index cannot wrap: with the largest count, 255, the loop ends when it reaches 255.
    // Tags stored before a failure stay in the list.
    for (std::uint8_t i = 0; i < count && in.good(); ++i) {
        emule_tag tag;
        if (!tag.read(in)) {
            in.set_failed();
            return false;
        }
        out.set(tag);
    }
    return in.good();
}

void write_contact(emule_stream& out, const kademlia_node& contact) {
    out.write_u128(contact.get_id());
    out.write_u32(contact.get_ip());
    out.write_u16(contact.get_udp_port());
    out.write_u16(contact.get_tcp_port());
    out.write_u8(contact.get_version());
}

void write_own_contact(emule_stream& out, const own_identity& own) {
    out.write_u128(own.id);
    out.write_u32(own.ip);
    out.write_u16(own.udp_port);
    out.write_u16(own.tcp_port);
    // Fills the place where write_contact puts the version, which keeps the record at 25 bytes.
    out.write_u8(0);
}

void write_tags(emule_stream& out, const emule_tag_list& tags) {
    // The count has to fit one byte; 256 would be cast to 0 and the tags after it misread. Failing
    // the stream makes the calling make_ function return an empty string.
    if (tags.size() > 255) {
        out.set_failed();
        return;
    }
    out.write_u8(static_cast<std::uint8_t>(tags.size()));
    for (const auto& [name, tag] : tags.tags()) long_form_of(tag).write(out);
}

std::string make_bootstrap_request(const own_identity& own, std::uint8_t version) {
    emule_stream out;
    if (version < 2) {
        header(out, bootstrap_request);
        write_own_contact(out, own);
    } else {
        // From version 2 on the request is the two header bytes alone, and the own identity is not
        // used.
        header(out, bootstrap_request_2);
    }
    return bytes_of(out);
}

namespace {

// Own id, TCP port, Kad version 4 and the tags 0xF4 and 0xF5 (both 0).
void write_hello_2_body(emule_stream& out, const own_identity& own) {
    out.write_u128(own.id);
    out.write_u16(own.tcp_port);
    out.write_u8(4);
    emule_tag_list tags(emule_tag_list::count_u8);
    tags.set(emule_tag::make_u32(std::uint8_t{0xF4}, 0, true));
    tags.set(emule_tag::make_u32(std::uint8_t{0xF5}, 0, true));
    write_tags(out, tags);
}

}  // namespace

std::string make_hello_request(const own_identity& own, std::uint8_t version) {
    emule_stream out;
    if (version < 2) {
        header(out, hello_request);
        write_own_contact(out, own);
    } else {
        header(out, hello_request_2);
        write_hello_2_body(out, own);
    }
    return bytes_of(out);
}

std::string make_hello_answer(const own_identity& own, std::uint8_t answer_opcode) {
    emule_stream out;
    header(out, answer_opcode);
    // Any opcode other than hello_answer_2 gets the plain contact record, so the caller must pass
    // one of the two answer opcodes.
    if (answer_opcode == hello_answer_2) {
        write_hello_2_body(out, own);
    } else {
        write_own_contact(out, own);
    }
    return bytes_of(out);
}

std::string make_closest_request(std::uint8_t version, std::uint8_t type, const kademlia_uint128& target,
                                 const kademlia_uint128& receiver) {
    emule_stream out;
    // Only the opcode depends on the version; the 33 bytes of body (type, target, receiver id) are
    // the same for both.
    header(out, version >= 2 ? closest_request_2 : closest_request);
    out.write_u8(type);
    out.write_u128(target);
    out.write_u128(receiver);
    return bytes_of(out);
}

std::string make_closest_answer(std::uint8_t answer_opcode, const kademlia_uint128& target,
                                const std::vector<kademlia_node>& contacts) {
    emule_stream out;
    header(out, answer_opcode);
    out.write_u128(target);
    // The count is one byte, so contacts past the 255th are dropped and the caller's order decides
    // which ones stay. The largest answer is 2 + 16 + 1 + 255 * 25 = 6394 bytes, which fits
    // max_datagram.
    const std::size_t count = std::min<std::size_t>(contacts.size(), 255);
    out.write_u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) write_contact(out, contacts[i]);
    return bytes_of(out);
}

std::string make_source_search(std::uint8_t version, const kademlia_uint128& file_hash, std::uint64_t file_size) {
    emule_stream out;
    if (version < 3) {
        header(out, search_request);
        out.write_u128(file_hash);
        // The old source and keyword searches share one opcode; the byte after the id is 1 here
        // and 0 in make_keyword_search. The file size has no place in this form and is left out.
        out.write_u8(1);
    } else {
        header(out, source_search_2);
        out.write_u128(file_hash);
        out.write_u16(0);
        out.write_u64(file_size);
    }
    return bytes_of(out);
}

std::string make_keyword_search(std::uint8_t version, const kademlia_uint128& keyword) {
    emule_stream out;
    if (version < 3) {
        header(out, search_request);
        out.write_u128(keyword);
        // Two zero bytes, just as the u16 below writes them, so the two forms differ only in the
        // opcode.
        out.write_u8(0);
        out.write_u8(0);
    } else {
        header(out, keyword_search_2);
        out.write_u128(keyword);
        out.write_u16(0);
    }
    return bytes_of(out);
}

std::string make_publish_source(std::uint8_t version, const kademlia_uint128& file_hash,
                                const kademlia_uint128& user_hash, const emule_tag_list& tags) {
    emule_stream out;
    if (version < 4) {
        header(out, publish_request);
        out.write_u128(file_hash);
        // The older form has this u16 between the file hash and the user hash; the newer one goes
        // straight on. The user hash and tags that follow are common to both.
        out.write_u16(1);
    } else {
        header(out, publish_source_2);
        out.write_u128(file_hash);
    }
    out.write_u128(user_hash);
    write_tags(out, tags);
    return bytes_of(out);
}

std::string make_callback_request(const kademlia_uint128& buddy, const kademlia_uint128& file_hash,
                                  std::uint16_t tcp_port) {
    emule_stream out;
    // The one request here with a single layout: 2 + 16 + 16 + 2 = 36 bytes for every receiver.
    header(out, callback_request);
    out.write_u128(buddy);
    out.write_u128(file_hash);
    out.write_u16(tcp_port);
    return bytes_of(out);
}

}  // namespace kad_packet
