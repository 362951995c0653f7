#include "emule/emule_tag.h"

#include "emule/emule_limits.h"
#include "emule/emule_stream.h"

namespace {

// The bit of the type byte that marks a one-byte name.
constexpr std::uint8_t short_name_flag = 0x80;

// The range stands for lengths 1 to 22. make_string stops at 14, but read accepts the whole range.
bool is_short_string_type(std::uint8_t type) {
    return type >= emule_tag::type_short_string_first && type <= emule_tag::type_short_string_last;
}

}  // namespace

// The value members keep their defaults; the factory that calls this fills in the one its type
// uses.
emule_tag::emule_tag(std::uint8_t type, const emule_tag_name& name, bool long_form)
    : _type(type), _name(name.bytes()), _long_form(long_form) {}

emule_tag emule_tag::make_string(const emule_tag_name& name, std::string_view text, bool long_form) {
    if (text.empty()) return emule_tag();
    const std::uint8_t type =
        long_form || text.size() >= short_string_limit ? type_string : static_cast<std::uint8_t>(0x10 + text.size());
    emule_tag tag(type, name, long_form);
    tag._string = text;
    return tag;
}

emule_tag emule_tag::make_u32(const emule_tag_name& name, std::uint32_t value, bool long_form) {
    emule_tag tag(type_u32, name, long_form);
    tag._value = value;
    return tag;
}

emule_tag emule_tag::make_u16(const emule_tag_name& name, std::uint16_t value, bool long_form) {
    emule_tag tag(type_u16, name, long_form);
    tag._value = value;
    return tag;
}

emule_tag emule_tag::make_u8(const emule_tag_name& name, std::uint8_t value, bool long_form) {
    emule_tag tag(type_u8, name, long_form);
    tag._value = value;
    return tag;
}

emule_tag emule_tag::make_u64(const emule_tag_name& name, std::uint32_t low, std::uint32_t high, bool long_form) {
    emule_tag tag(type_u64, name, long_form);
    // Widened before the shift so that the high half is not lost: low 1 and high 2 give
    // 0x200000001.
    tag._value = (static_cast<std::uint64_t>(high) << 32) | low;
    return tag;
}

emule_tag emule_tag::make_hash(const emule_tag_name& name, const kademlia_uint128& hash, bool long_form) {
    emule_tag tag(type_hash, name, long_form);
    tag._hash = hash;
    return tag;
}

// The size is not checked here; write fails the stream when the blob is empty or too long.
emule_tag emule_tag::make_blob(const emule_tag_name& name, std::string_view bytes, bool long_form) {
    emule_tag tag(type_blob, name, long_form);
    tag._string = bytes;
    return tag;
}

bool emule_tag::is_string() const { return _type == type_string || is_short_string_type(_type); }

// Bool and float tags do not count as integers, although their values are also kept in _value.
bool emule_tag::is_integer() const {
    return _type == type_u32 || _type == type_u16 || _type == type_u8 || _type == type_u64;
}

// Cuts the value to the width of the type, because set_u32 can store more than the type holds:
// 0x1FF in a u8 tag reads as 0xFF.
std::uint64_t emule_tag::get_integer() const {
    switch (_type) {
    case type_u8:
        return static_cast<std::uint8_t>(_value);
    case type_u16:
        return static_cast<std::uint16_t>(_value);
    case type_u32:
        return static_cast<std::uint32_t>(_value);
    case type_u64:
        return _value;
    default:
        return 0;
    }
}

bool emule_tag::read(emule_stream& stream) {
    std::uint8_t type = stream.read_u8();
    std::string name;
    bool long_form = false;
    // The flag must be cleared before the type is compared: 0x83 is type 3 with a one-byte name
    // and no length field.
    if (type & short_name_flag) {
        type &= static_cast<std::uint8_t>(~short_name_flag);
        name = stream.read_bytes(1);
    } else {
        const std::uint16_t length = stream.read_u16();
        // This also catches a stream that has already failed, since its reads return 0.
        if (length == 0 || length > max_tag_name_length) {
            stream.set_failed();
            return false;
        }
        name = stream.read_bytes(length);
        // Kept even when the name is a single byte, so that write gives the tag back in the same
        // form.
        long_form = true;
    }
    if (stream.failed()) return false;

    // The value is parsed into locals, so a failed read leaves the tag's earlier contents
    // untouched.
    std::string text;
    kademlia_uint128 hash;
    std::uint64_t value = 0;
    switch (type) {
    case type_hash:
        hash = stream.read_hash();
        break;
    case type_string:
        text = stream.read_string16();
        break;
    case type_u32:
    case type_float:
        value = stream.read_u32();
        break;
    case type_bool:
    case type_u8:
        value = stream.read_u8();
        break;
    case type_blob: {
        const std::uint32_t length = stream.read_u32();
        // The length is checked before the bytes are copied; a cut-off length reads as 0 and is
        // refused too.
        if (length == 0 || length > max_tag_blob_length) {
            stream.set_failed();
            return false;
        }
        text = stream.read_bytes(length);
        break;
    }
    case type_u16:
        value = stream.read_u16();
        break;
    case type_u64:
        value = stream.read_u64();
        break;
    default:
        // The size of an unknown type's value is not known, so the tag cannot be skipped and the
        // whole stream fails.
        if (!is_short_string_type(type)) {
            stream.set_failed();
            return false;
        }
        // The type carries the length: 0x15 means 5 bytes.
        text = stream.read_string(type - 0x10u);
        break;
    }
    if (stream.failed()) return false;

    // All members are replaced together, so nothing from an earlier use of the tag remains.
    _type = type;
    _name = std::move(name);
    _string = std::move(text);
    _hash = hash;
    _long_form = long_form;
    _value = value;
    return true;
}

void emule_tag::write(emule_stream& stream) const {
    if (is_empty()) return;
    if (_name.size() > max_tag_name_length) {
        stream.set_failed();
        return;
    }
    // A short string whose text no longer has the length of its type (the
    // reader converts text to the local code page) takes the type of its
    // length, or type 2 when it is too long for one.
    std::uint8_t type = _type;
    if (is_short_string_type(type) && _string.size() != type - 0x10u) {
        type = _string.empty()                                    ? 0
               : _string.size() <= type_short_string_last - 0x10u ? static_cast<std::uint8_t>(0x10 + _string.size())
                                                                  : type_string;
        if (type == 0) return;
    }
    if (_long_form || _name.size() > 1) {
        stream.write_u8(type);
        stream.write_u16(static_cast<std::uint16_t>(_name.size()));
        stream.write_string_bytes(_name);
    } else {
        stream.write_u8(static_cast<std::uint8_t>(type | short_name_flag));
        stream.write_string_bytes(_name);
    }
    switch (type) {
    case type_hash:
        stream.write_hash(_hash);
        break;
    case type_string:
        stream.write_string16_raw(_string);
        break;
    case type_u32:
    case type_float:
        stream.write_u32(static_cast<std::uint32_t>(_value));
        break;
    case type_bool:
    case type_u8:
        stream.write_u8(static_cast<std::uint8_t>(_value));
        break;
    case type_blob:
        if (_string.empty() || _string.size() > max_tag_blob_length) {
            stream.set_failed();
            return;
        }
        stream.write_u32(static_cast<std::uint32_t>(_string.size()));
        stream.write_string_bytes(_string);
        break;
    case type_u16:
        stream.write_u16(static_cast<std::uint16_t>(_value));
        break;
    case type_u64:
        stream.write_u64(_value);
        break;
    default:
        if (is_short_string_type(type)) stream.write_string_bytes(_string);
        break;
    }
}
