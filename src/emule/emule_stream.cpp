/*
 * Moves integers, hashes, strings and raw bytes between a caller's values and one run of bytes.
 * Readers go through take, which checks what is left and advances the position; appending writers
 * go through grow, which lengthens the owned buffer and points _data and _size at it again, so
 * written bytes can be read back. Both share the lasting _failed flag, and the composite readers
 * and writers rely on it instead of checking each step. The reading position plays no part in
 * writing.
 */
#include "emule/emule_stream.h"

#include <cstring>

#include "emule/emule_limits.h"
#include "runtime/code_page_convert.h"
#include "runtime/url_codec.h"

// _data stays null until the first write; take allows for that.
emule_stream::emule_stream() : _writable(true) {}

// A null pointer gives an empty stream whatever the length says, so reading even one byte from it
// fails.
emule_stream::emule_stream(const void* bytes, std::size_t length)
    : _data(static_cast<const std::uint8_t*>(bytes)), _size(bytes == nullptr ? 0 : length) {}

// The new bytes must not lie in _buffer, which is emptied first.
void emule_stream::reset_reader(const std::uint8_t* bytes, std::size_t count) {
    _buffer.clear();
    _data = bytes;
    _size = bytes == nullptr ? 0 : count;
    _position = 0;
    _writable = false;
    _failed = false;
}

// The pointer holds only until the next write, since grow may move the buffer.
std::uint8_t* emule_stream::mutable_data() {
    return _writable ? reinterpret_cast<std::uint8_t*>(_buffer.data()) : nullptr;
}

bool emule_stream::skip(std::size_t count) {
    take(count);
    return !_failed;
}

// Writes after this still append, because grow works from the buffer's size and not from
// _position.
void emule_stream::rewind() {
    _position = 0;
    _failed = false;
}

const std::uint8_t* emule_stream::take(std::size_t count) {
    // Comparing with what is left, instead of adding to the position, keeps a huge count from
    // wrapping round. A failed take leaves the position where it was.
    if (_failed || count > remaining()) {
        _failed = true;
        return nullptr;
    }
    // Without data the size is 0, so only a count of 0 gets here; the non-null pointer tells the
    // caller that the take succeeded.
    if (_data == nullptr) return reinterpret_cast<const std::uint8_t*>("");
    const std::uint8_t* at = _data + _position;
    _position += count;
    return at;
}

std::uint8_t* emule_stream::grow(std::size_t count) {
    if (!_writable || _failed) {
        _failed = true;
        return nullptr;
    }
    const std::size_t at = _buffer.size();
    // The resize may move the buffer, so _data is set again and pointers handed out earlier no
    // longer hold.
    _buffer.resize(at + count);
    _data = reinterpret_cast<const std::uint8_t*>(_buffer.data());
    _size = _buffer.size();
    return reinterpret_cast<std::uint8_t*>(_buffer.data()) + at;
}

std::uint8_t emule_stream::read_u8() {
    const std::uint8_t* at = take(1);
    return at == nullptr ? 0 : at[0];
}

std::uint16_t emule_stream::read_u16() {
    const std::uint8_t* at = take(2);
    if (at == nullptr) return 0;
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t emule_stream::read_u32() {
    const std::uint8_t* at = take(4);
    if (at == nullptr) return 0;
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t emule_stream::read_u64() {
    const std::uint8_t* at = take(8);
    if (at == nullptr) return 0;
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one, so the first byte ends up lowest: 01 02
    // followed by six zeros gives 0x0201.
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

kademlia_uint128 emule_stream::read_hash() {
    const std::uint8_t* at = take(hash_size);
    return at == nullptr ? kademlia_uint128() : kademlia_uint128(at);
}

aich_hash emule_stream::read_aich_hash() {
    aich_hash hash;
    const std::uint8_t* at = take(aich_size);
    if (at != nullptr) hash.assign(at, aich_size);
    return hash;
}

kademlia_uint128 emule_stream::read_u128() {
    const std::uint8_t* at = take(u128_size);
    if (at == nullptr) return kademlia_uint128();
    std::uint8_t bytes[u128_size];
    // The order of the words stays and the bytes inside each are reversed: 03 02 01 00 becomes 00
    // 01 02 03. write_u128 makes the same swap, so the two undo each other.
    for (std::size_t word = 0; word < 4; ++word) {
        for (std::size_t i = 0; i < 4; ++i) bytes[word * 4 + i] = at[word * 4 + 3 - i];
    }
    return kademlia_uint128(bytes);
}

std::string emule_stream::read_bytes(std::size_t count) {
    const std::uint8_t* at = take(count);
    if (at == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(at), count);
}

bool emule_stream::read_bytes(void* destination, std::size_t count) {
    const std::uint8_t* at = take(count);
    if (at == nullptr) return false;
    if (count != 0) std::memcpy(destination, at, count);
    return true;
}

std::string emule_stream::read_string16() {
    const std::uint16_t length = read_u16();
    // When the length itself was cut off it is 0 here, and the failed state still makes
    // read_string return an empty text.
    return read_string(length);
}

std::string emule_stream::read_string(std::size_t length) {
    // An overlong length fails before any byte of the text is taken.
    if (length > max_string16_length) {
        _failed = true;
        return std::string();
    }
    std::string text = read_bytes(length);
    // The conversion can change the number of bytes, so the result's size need not equal length.
    if (!text.empty()) utf8_to_ansi(text);
    return text;
}

void emule_stream::write_u8(std::uint8_t value) {
    if (std::uint8_t* at = grow(1)) at[0] = value;
}

void emule_stream::write_u16(std::uint16_t value) {
    if (std::uint8_t* at = grow(2)) {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
    }
}

void emule_stream::write_u32(std::uint32_t value) {
    if (std::uint8_t* at = grow(4)) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void emule_stream::write_u64(std::uint64_t value) {
    if (std::uint8_t* at = grow(8)) {
        for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void emule_stream::write_hash(const kademlia_uint128& hash) { write_bytes(hash.data(), hash_size); }

void emule_stream::write_hash(std::string_view hash) {
    // Tested first so that the copy cannot run past the end of a shorter view.
    if (hash.size() < hash_size) {
        _failed = true;
        return;
    }
    write_bytes(hash.data(), hash_size);
}

void emule_stream::write_aich_hash(const aich_hash& hash) { write_bytes(hash.data(), aich_size); }

void emule_stream::write_u128(const kademlia_uint128& value) {
    if (std::uint8_t* at = grow(u128_size)) {
        const std::uint8_t* bytes = value.data();
        for (std::size_t word = 0; word < 4; ++word) {
            for (std::size_t i = 0; i < 4; ++i) at[word * 4 + i] = bytes[word * 4 + 3 - i];
        }
    }
}

// The length limit applies to the encoded bytes, not to the text passed in.
void emule_stream::write_string16(std::string_view text) { write_string16_raw(url_encode_utf8(text)); }

void emule_stream::write_string16_raw(std::string_view bytes) {
    // Refusing before the length field goes out keeps a half-written string out of the buffer.
    if (bytes.size() > max_string16_length) {
        _failed = true;
        return;
    }
    write_u16(static_cast<std::uint16_t>(bytes.size()));
    write_bytes(bytes.data(), bytes.size());
}

void emule_stream::write_string_bytes(std::string_view bytes) { write_bytes(bytes.data(), bytes.size()); }

void emule_stream::write_bytes(const void* bytes, std::size_t count) {
    // An empty write needs no room and accepts a null pointer, but it still fails a read-only
    // stream as other writes do.
    if (count == 0) {
        if (!_writable) _failed = true;
        return;
    }
    // The source must not lie in this stream's own buffer, since grow may move that before the
    // copy.
    if (std::uint8_t* at = grow(count)) std::memcpy(at, bytes, count);
}

void emule_stream::overwrite_u32(std::size_t offset, std::uint32_t value) {
    // The offset is compared first so that the subtraction cannot wrap. With 10 bytes written,
    // offset 6 passes (4 left) and offset 7 fails.
    if (!_writable || _failed || offset > _buffer.size() || _buffer.size() - offset < 4) {
        _failed = true;
        return;
    }
    for (int i = 0; i < 4; ++i) _buffer[offset + i] = static_cast<char>(value >> (8 * i));
}
