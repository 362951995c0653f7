// emule_server_entry: one eD2k server of the kernel's server list, as a
// value: the list copies entries in and out whole.
//
// Addresses are IPv4 in network byte order as a 32-bit word read from the
// four address bytes in memory order (10.0.0.1 is 0x0100000A on this
// little-endian machine). A server named by a dynamic host name keeps
// `ip` 0 until the name is resolved; such an entry is still listed, and
// addressed, under the address its record carried (its key in the list),
// never under 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class emule_tag_list;

struct emule_server_entry {
    std::string name;
    std::string description;
    // 0, 1 or 2; 1 marks a preferred server (first in auto-connect).
    std::uint32_t priority = 0;
    // A host name that stands for the address (empty for most servers).
    std::string dynamic_host;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint32_t users = 0;
    std::uint32_t files = 0;
    std::uint32_t max_users = 0;
    // Failures since the last sign of life.
    std::uint32_t fail_count = 0;
    // Seconds since 1970 of the last UDP ping.
    std::uint32_t last_ping_time = 0;
    // Challenge of the ping in flight, 0 when none (not stored).
    std::uint32_t challenge = 0;
    // Most files the server takes in an offer.
    std::uint32_t soft_file_limit = 0;
    std::uint32_t hard_file_limit = 0;
    // Flags of the server's id-change packet (not stored).
    std::uint32_t tcp_flags = 0;
    // Flags of the server's UDP status answer.
    std::uint32_t udp_flags = 0;
    // An obfuscated ping is in flight (not stored).
    bool obfuscated_ping_pending = false;
    std::uint32_t udp_key = 0;
    std::uint32_t udp_key_ip = 0;
    // 0 when the server has none.
    std::uint16_t obfuscated_tcp_port = 0;
    std::uint16_t obfuscated_udp_port = 0;
    std::uint32_t low_id_users = 0;

    // The tag names of server.met.
    static constexpr std::uint8_t tag_name = 0x01;
    static constexpr std::uint8_t tag_description = 0x0B;
    static constexpr std::uint8_t tag_fail_count = 0x0D;
    static constexpr std::uint8_t tag_priority = 0x0E;
    static constexpr const char* tag_files = "files";
    static constexpr const char* tag_users = "users";
    static constexpr std::uint8_t tag_dynamic_host = 0x85;
    static constexpr std::uint8_t tag_max_users = 0x87;
    static constexpr std::uint8_t tag_soft_file_limit = 0x88;
    static constexpr std::uint8_t tag_hard_file_limit = 0x89;
    static constexpr std::uint8_t tag_last_ping_time = 0x90;
    static constexpr std::uint8_t tag_udp_flags = 0x92;
    static constexpr std::uint8_t tag_low_id_users = 0x94;
    static constexpr std::uint8_t tag_udp_key = 0x95;
    static constexpr std::uint8_t tag_udp_key_ip = 0x96;
    static constexpr std::uint8_t tag_obfuscated_tcp_port = 0x97;
    static constexpr std::uint8_t tag_obfuscated_udp_port = 0x98;

    // The longest text a string tag of server.met holds (the tag reader's
    // limit); longer texts are cut to it when written, so that every saved
    // file loads again.
    static constexpr std::size_t max_text_length = 1023;

    // Takes the tags of a server.met record: string tags (long or short)
    // for name, description and dynamic host name; any integer tag for
    // "users" and "files" (low 32 bits); a 32-bit integer tag (type 3) for
    // every other name. A tag of another kind, or an unknown name, is
    // ignored. A non-empty dynamic host name sets `ip` to 0.
    void take_tags(const emule_tag_list& tags);
    // The tags of the entry's server.met record, all in the long form: the
    // three strings only when not empty, every stored number always.
    void put_tags(emule_tag_list& tags) const;

    // The entry's name, lower-cased (ASCII only), equals one of the special
    // server host names (configuration, none by default).
    bool is_special_host() const;
    // Sets the special server host names (compared in ASCII lower case);
    // empty names match nothing. Kernel thread.
    static void set_special_host_names(std::string_view first, std::string_view second);
};
