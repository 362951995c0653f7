/*
 * Moves an entry's stored fields between the struct and the tags of its server.met record, and
 * tells whether its name is one of two configured hosts. take_tags overwrites just the fields
 * whose tags it accepts; the others keep what the entry held before the call. put_tags writes the
 * kinds that take_tags accepts, so the two must change together. The host names are shared by the
 * whole process and stay empty until set_special_host_names fills them.
 */
#include "emule/emule_server_entry.h"

#include <array>

#include "emule/emule_limits.h"
#include "emule/emule_tag_list.h"
#include "runtime/string_utility.h"

static_assert(emule_server_entry::max_text_length == max_string16_length);

namespace {

// The special server host names, lower-cased; kernel thread only.
std::array<std::string, 2> g_special_hosts;

std::string lower(std::string_view text) {
    std::string out(text);
    to_lower_ascii(out);
    return out;
}

// Returns a view into text, so the string must outlive the result. The limit counts bytes: a text
// of 1030 bytes yields its first 1023.
std::string_view cut(const std::string& text) {
    return std::string_view(text).substr(0, emule_server_entry::max_text_length);
}

}  // namespace

void emule_server_entry::take_tags(const emule_tag_list& tags) {
    for (const auto& [tag_name_bytes, tag] : tags.tags()) {
        if (tag_name_bytes == tag_files || tag_name_bytes == tag_users) {
            // The two names differ in their first byte, which picks the field below. A larger
            // value keeps its low 32 bits: 0x100000005 is stored as 5.
            if (!tag.is_integer()) continue;
            (tag_name_bytes[0] == 'f' ? files : users) = static_cast<std::uint32_t>(tag.get_integer());
            continue;
        }
        // Past this test the name has exactly one byte, so the index below is valid even for a
        // record with an empty name.
        if (tag_name_bytes.size() != 1) continue;
        // Without the cast a signed char would turn 0x85 into -123, which equals none of the tag
        // constants.
        const auto id = static_cast<std::uint8_t>(tag_name_bytes[0]);
        if (id == tag_name || id == tag_description || id == tag_dynamic_host) {
            if (!tag.is_string()) continue;
            (id == tag_name ? name : id == tag_description ? description : dynamic_host) = tag.get_string();
            continue;
        }
        if (!tag.is_u32()) continue;
        const std::uint32_t value = tag.get_u32();
        switch (id) {
        case tag_fail_count:
            fail_count = value;
            break;
        case tag_priority:
            priority = value;
            break;
        case tag_max_users:
            max_users = value;
            break;
        case tag_soft_file_limit:
            soft_file_limit = value;
            break;
        case tag_hard_file_limit:
            hard_file_limit = value;
            break;
        case tag_last_ping_time:
            last_ping_time = value;
            break;
        case tag_udp_flags:
            udp_flags = value;
            break;
        case tag_low_id_users:
            low_id_users = value;
            break;
        case tag_udp_key:
            udp_key = value;
            break;
        case tag_udp_key_ip:
            udp_key_ip = value;
            break;
        case tag_obfuscated_tcp_port:
            obfuscated_tcp_port = static_cast<std::uint16_t>(value);
            break;
        case tag_obfuscated_udp_port:
            obfuscated_udp_port = static_cast<std::uint16_t>(value);
            break;
        default:
            break;
        }
    }
    // Runs after the loop, so the position of the host tag in the record does not matter. A caller
    // that needs the record's address as list key must keep it before the call.
    if (!dynamic_host.empty()) ip = 0;
}

// ip and port get no tag; the caller has to store them itself.
void emule_server_entry::put_tags(emule_tag_list& tags) const {
    constexpr bool long_form = true;
    tags.set(emule_tag::make_string(tag_name, cut(name), long_form));
    tags.set(emule_tag::make_string(tag_description, cut(description), long_form));
    tags.set(emule_tag::make_u32(tag_fail_count, fail_count, long_form));
    tags.set(emule_tag::make_u32(tag_priority, priority, long_form));
    tags.set(emule_tag::make_u32(tag_files, files, long_form));
    tags.set(emule_tag::make_u32(tag_users, users, long_form));
    tags.set(emule_tag::make_string(tag_dynamic_host, cut(dynamic_host), long_form));
    tags.set(emule_tag::make_u32(tag_max_users, max_users, long_form));
    tags.set(emule_tag::make_u32(tag_soft_file_limit, soft_file_limit, long_form));
    tags.set(emule_tag::make_u32(tag_hard_file_limit, hard_file_limit, long_form));
    tags.set(emule_tag::make_u32(tag_last_ping_time, last_ping_time, long_form));
    tags.set(emule_tag::make_u32(tag_udp_flags, udp_flags, long_form));
    tags.set(emule_tag::make_u32(tag_low_id_users, low_id_users, long_form));
    tags.set(emule_tag::make_u32(tag_udp_key, udp_key, long_form));
    tags.set(emule_tag::make_u32(tag_udp_key_ip, udp_key_ip, long_form));
    // Ports are widened to 32 bits because take_tags skips a port tag of any other type.
    tags.set(emule_tag::make_u32(tag_obfuscated_tcp_port, obfuscated_tcp_port, long_form));
    tags.set(emule_tag::make_u32(tag_obfuscated_udp_port, obfuscated_udp_port, long_form));
}

bool emule_server_entry::is_special_host() const {
    if (name.empty()) return false;
    const std::string folded = lower(name);
    for (const std::string& special : g_special_hosts)
        if (!special.empty() && folded == special) return true;
    return false;
}

void emule_server_entry::set_special_host_names(std::string_view first, std::string_view second) {
    g_special_hosts = {lower(first), lower(second)};
}
