// emule_tag: one named value of a packet or a file: type byte, name (one
// byte is a tag id, longer is a text name), value.
//
// Types and their values on the wire:
//   1 hash (16 bytes)      2 string (u16 length, bytes)    3 u32
//   4 float (4 raw bytes)  5 bool (1 byte)                 7 blob (u32 length, bytes)
//   8 u16                  9 u8                            11 u64
//   0x11 to 0x26 short string of (type - 0x10) bytes, no length field
// Every other type is invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/kademlia_uint128.h"

class emule_stream;

// A tag name as the factories take it: a one-byte tag id or a text name.
class emule_tag_name {
public:
    emule_tag_name(std::uint8_t tag_id) : _bytes(1, static_cast<char>(tag_id)) {}
    emule_tag_name(std::string_view text) : _bytes(text) {}
    emule_tag_name(const std::string& text) : _bytes(text) {}
    emule_tag_name(const char* text) : _bytes(text) {}
    const std::string& bytes() const { return _bytes; }

private:
    std::string _bytes;
};

class emule_tag {
public:
    static constexpr std::uint8_t type_hash = 1;
    static constexpr std::uint8_t type_string = 2;
    static constexpr std::uint8_t type_u32 = 3;
    static constexpr std::uint8_t type_float = 4;
    static constexpr std::uint8_t type_bool = 5;
    static constexpr std::uint8_t type_blob = 7;
    static constexpr std::uint8_t type_u16 = 8;
    static constexpr std::uint8_t type_u8 = 9;
    static constexpr std::uint8_t type_u64 = 11;
    static constexpr std::uint8_t type_short_string_first = 0x11;
    static constexpr std::uint8_t type_short_string_last = 0x26;
    // A string of fewer bytes than this is written as a short string.
    static constexpr std::size_t short_string_limit = 15;

    // Type 0, empty name and values: an empty tag, which is never written.
    emule_tag() = default;

    // A string tag: type 2 when `long_form` is set or the text has 15 bytes
    // or more, else 0x10 + length. An empty text gives an empty tag.
    static emule_tag make_string(const emule_tag_name& name, std::string_view text, bool long_form = false);
    static emule_tag make_u32(const emule_tag_name& name, std::uint32_t value, bool long_form = false);
    static emule_tag make_u16(const emule_tag_name& name, std::uint16_t value, bool long_form = false);
    static emule_tag make_u8(const emule_tag_name& name, std::uint8_t value, bool long_form = false);
    static emule_tag make_u64(const emule_tag_name& name, std::uint32_t low, std::uint32_t high,
                              bool long_form = false);
    static emule_tag make_hash(const emule_tag_name& name, const kademlia_uint128& hash, bool long_form = false);
    // A blob (type 7) of 1 to 1023 bytes.
    static emule_tag make_blob(const emule_tag_name& name, std::string_view bytes, bool long_form = false);

    bool is_empty() const { return _type == 0 || _name.empty(); }
    bool is_string() const;
    bool is_integer() const;
    bool is_u8() const { return _type == type_u8; }
    bool is_u16() const { return _type == type_u16; }
    bool is_u32() const { return _type == type_u32; }
    bool is_u64() const { return _type == type_u64; }
    bool is_hash() const { return _type == type_hash; }
    bool is_blob() const { return _type == type_blob; }

    std::uint8_t type() const { return _type; }
    const std::string& name() const { return _name; }
    bool long_form() const { return _long_form; }
    // The low bits of the numeric value.
    std::uint8_t get_u8() const { return static_cast<std::uint8_t>(_value); }
    std::uint16_t get_u16() const { return static_cast<std::uint16_t>(_value); }
    std::uint32_t get_u32() const { return static_cast<std::uint32_t>(_value); }
    // The numeric value widened by type (u8, u16, u32, u64); 0 for other types.
    std::uint64_t get_integer() const;
    // The numeric value as stored (float tags keep their 4 raw bytes here).
    std::uint64_t get_value() const { return _value; }
    // The text of a string tag, the bytes of a blob.
    const std::string& get_string() const { return _string; }
    const kademlia_uint128& get_hash() const { return _hash; }
    void set_u32(std::uint32_t value) { _value = value; }

    // Reads one tag; an invalid type, a bad length or a short read fails
    // the stream. A short-string tag keeps its type.
    bool read(emule_stream& stream);
    // Writes the tag; an empty tag writes nothing.
    void write(emule_stream& stream) const;

private:
    emule_tag(std::uint8_t type, const emule_tag_name& name, bool long_form);

    std::uint8_t _type = 0;
    std::string _name;
    std::string _string;
    kademlia_uint128 _hash;
    bool _long_form = false;
    std::uint64_t _value = 0;
};
