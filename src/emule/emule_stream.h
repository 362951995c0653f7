// emule_stream: the byte stream every eD2k, eMule and Kad message is built
// and parsed on. All integers are little-endian.
//
// A stream made for writing owns a growable buffer. A stream made over
// received bytes reads them where they lie, without a copy; the bytes must
// outlive the stream, and such a stream cannot be written.
//
// Reading past the end puts the stream into the failed state and reads
// nothing: a failed read returns zero (or an empty value) and never touches
// a byte outside the buffer. Readers of bounded values (strings) fail the
// stream on a bad value too. Once failed, a stream stays failed and every
// later read fails as well, so a caller reads a whole message and tests
// good() once.
//
// Writers respect the same bounds as the readers: a value that no reader
// would accept (a string of 1024 bytes or more) fails the stream and writes
// nothing, so a sender tests good() before it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/aich_hash.h"
#include "runtime/kademlia_uint128.h"

class emule_stream {
public:
    // An empty stream for writing.
    emule_stream();
    // A stream that reads the `length` bytes at `bytes`.
    emule_stream(const void* bytes, std::size_t length);
    virtual ~emule_stream() = default;

    emule_stream(const emule_stream&) = delete;
    emule_stream& operator=(const emule_stream&) = delete;

    bool good() const { return !_failed; }
    bool failed() const { return _failed; }
    void set_failed() { _failed = true; }
    bool is_writable() const { return _writable; }

    // The stream's bytes: all bytes written so far, or the received bytes.
    const std::uint8_t* data() const { return _data; }
    std::size_t size() const { return _size; }

    // Reading position: bytes read so far and bytes left after it.
    std::size_t position() const { return _position; }
    std::size_t remaining() const { return _size - _position; }
    // The bytes from the reading position on.
    const std::uint8_t* current() const { return _data + _position; }
    // Moves the reading position; fails the stream when `count` bytes are
    // not left.
    bool skip(std::size_t count);
    // Back to the first byte, clearing the failed state.
    void rewind();

    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    // 16 raw bytes (file hash or user hash as kept in memory).
    kademlia_uint128 read_hash();
    // 20 raw bytes.
    aich_hash read_aich_hash();
    // A kademlia_uint128 as four little-endian 32-bit words.
    kademlia_uint128 read_u128();
    // `count` raw bytes; fails (and gives "") when fewer are left.
    std::string read_bytes(std::size_t count);
    bool read_bytes(void* destination, std::size_t count);
    // A u16 length below 1024, then that many bytes; UTF-8 text is converted
    // to the local code page, other bytes stay as they are.
    std::string read_string16();
    // `length` bytes (below 1024) with the same conversion, no length field.
    std::string read_string(std::size_t length);

    void write_u8(std::uint8_t value);
    void write_u16(std::uint16_t value);
    void write_u32(std::uint32_t value);
    void write_u64(std::uint64_t value);
    void write_hash(const kademlia_uint128& hash);
    // The first 16 bytes of `hash`; fails the stream when it is shorter.
    void write_hash(std::string_view hash);
    void write_aich_hash(const aich_hash& hash);
    void write_u128(const kademlia_uint128& value);
    // Converts `text` from the local code page to UTF-8, percent-encodes it
    // and writes the u16 length and the encoded bytes. Fails when the
    // encoded text is 1024 bytes or longer.
    void write_string16(std::string_view text);
    // A u16 length and the bytes as they are; fails at 1024 bytes or more.
    void write_string16_raw(std::string_view bytes);
    // The bytes with no length.
    void write_string_bytes(std::string_view bytes);
    void write_bytes(const void* bytes, std::size_t count);

    // Overwrites four bytes at `offset` of what is written; fails when they
    // are not all written yet.
    void overwrite_u32(std::size_t offset, std::uint32_t value);

protected:
    // Reads `count` bytes instead over an owned buffer (kept by the caller),
    // from its first byte, clearing the failed state. The stream becomes
    // read-only.
    void reset_reader(const std::uint8_t* bytes, std::size_t count);
    // The buffer of a writable stream, for in-place changes by the packet.
    std::uint8_t* mutable_data();

private:
    // Makes room for `count` more bytes and returns where they go, or null
    // when the stream cannot be written.
    std::uint8_t* grow(std::size_t count);
    // Takes `count` bytes; null (and failed) when fewer are left.
    const std::uint8_t* take(std::size_t count);

    std::string _buffer;
    const std::uint8_t* _data = nullptr;
    std::size_t _size = 0;
    std::size_t _position = 0;
    bool _writable = false;
    bool _failed = false;
};
