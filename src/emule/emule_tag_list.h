// emule_tag_list: the tags of a packet or a record, one per name, kept in
// name order (unsigned byte comparison), with the width of the count that
// precedes them on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "emule/emule_tag.h"

class emule_stream;

class emule_tag_list {
public:
    // The count widths: a u32 (hello, login, server.met), a u16 or a u8
    // (Kad records).
    static constexpr std::uint8_t count_u32 = 0;
    static constexpr std::uint8_t count_u16 = 1;
    static constexpr std::uint8_t count_u8 = 2;

    explicit emule_tag_list(std::uint8_t count_width = count_u32) : _count_width(count_width) {}

    // Reads a count of 1 to 255 and that many tags, storing each by its name
    // (a later tag replaces an earlier one of the same name). A count out of
    // range, a count width other than the three above, or a tag that fails
    // fails the stream; the tags read before it stay stored.
    bool read(emule_stream& stream);
    // Writes the count and every tag in name order. More than 255 tags fail
    // the stream and write nothing. An empty list writes a count of 0, which
    // readers refuse: every list the protocol sends holds at least one tag.
    void write(emule_stream& stream) const;

    // The tag of that name, or null.
    const emule_tag* find(const emule_tag_name& name) const;
    // Stores the tag, replacing one of the same name. An empty tag is not
    // stored, so every stored tag is written.
    void set(const emule_tag& tag);
    bool remove(const emule_tag_name& name);
    void clear() { _tags.clear(); }

    std::size_t size() const { return _tags.size(); }
    bool empty() const { return _tags.empty(); }
    std::uint8_t count_width() const { return _count_width; }

    struct name_less {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using map_type = std::map<std::string, emule_tag, name_less>;
    const map_type& tags() const { return _tags; }

private:
    map_type _tags;
    std::uint8_t _count_width;
};
