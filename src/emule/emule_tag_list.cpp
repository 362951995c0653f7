/*
 * Turns a counted run of tags on a stream into a map keyed by tag name, and back again. Reading
 * and writing take the count's width from the same member, so a list has to be built with the
 * width its record uses. The map's comparator fixes the order in which tags are written, whatever
 * order they arrived in.
 */
#include "emule/emule_tag_list.h"

#include <cstring>

#include "emule/emule_limits.h"
#include "emule/emule_stream.h"

// The shared prefix decides first, then the length: "a" against "ab" finds one equal byte, and 1 <
// 2 makes "a" the lesser.
bool emule_tag_list::name_less::operator()(const std::string& a, const std::string& b) const {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return order != 0 ? order < 0 : a.size() < b.size();
}

bool emule_tag_list::read(emule_stream& stream) {
    std::uint32_t count = 0;
    switch (_count_width) {
    case count_u32:
        count = stream.read_u32();
        break;
    case count_u16:
        count = stream.read_u16();
        break;
    case count_u8:
        count = stream.read_u8();
        break;
    default:
        stream.set_failed();
        return false;
    }
    if (stream.failed() || count == 0 || count > max_tag_count) {
        stream.set_failed();
        return false;
    }
    // The map is not cleared first, so the tags merge into those already stored, and repeated
    // names leave size() below count.
    for (std::uint32_t i = 0; i < count; ++i) {
        emule_tag tag;
        if (!tag.read(stream)) return false;
        _tags[tag.name()] = std::move(tag);
    }
    return true;
}

void emule_tag_list::write(emule_stream& stream) const {
    if (_tags.size() > max_tag_count) {
        stream.set_failed();
        return;
    }
    const auto count = static_cast<std::uint32_t>(_tags.size());
    switch (_count_width) {
    case count_u32:
        stream.write_u32(count);
        break;
    case count_u16:
        stream.write_u16(static_cast<std::uint16_t>(count));
        break;
    case count_u8:
        stream.write_u8(static_cast<std::uint8_t>(count));
        break;
    default:
        stream.set_failed();
        return;
    }
    for (const auto& entry : _tags) entry.second.write(stream);
}

const emule_tag* emule_tag_list::find(const emule_tag_name& name) const {
    const auto found = _tags.find(name.bytes());
    return found == _tags.end() ? nullptr : &found->second;
}

void emule_tag_list::set(const emule_tag& tag) {
    // Returning here leaves a stored tag of the same name in place.
    if (tag.is_empty()) return;
    _tags[tag.name()] = tag;
}

bool emule_tag_list::remove(const emule_tag_name& name) { return _tags.erase(name.bytes()) != 0; }
