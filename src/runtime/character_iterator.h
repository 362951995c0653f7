// Walking a byte string character by character: a character of a multi-byte
// code page takes one or more bytes, and the walk tells how many.
//
// utf_8_decoder walks UTF-8 text; common_char_iterator walks text in any
// other code page. Both stop at the end of the text; every step over text
// that is not at its end advances at least one byte, so no walk over
// malformed text can stall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class character_iterator {
public:
    virtual ~character_iterator() = default;

    // True when the text is well formed in the iterator's code page.
    virtual bool is_valid() = 0;
    // Back to the first character.
    virtual void reset() = 0;
    // Steps over one character and returns its length in bytes; 0 at the
    // end.
    virtual std::size_t next() = 0;
    virtual bool at_end() = 0;
    // The number of characters in the text.
    virtual std::size_t count() = 0;
    // Writes the whole text in the system ANSI code page into the `size`
    // bytes at `buffer` and returns the number of bytes written (no
    // terminator).
    virtual std::size_t to_ansi(char* buffer, std::size_t size) = 0;
};

// Walks UTF-8 text. A sequence's length is the number of leading one bits
// of its first byte (an ASCII byte is a character of one byte).
class utf_8_decoder : public character_iterator {
public:
    // The decoder reads `text` where it lies: the bytes must outlive it.
    explicit utf_8_decoder(std::string_view text);

    // True when the text up to its first zero byte (or its end) is well-formed
    // UTF-8 (RFC 3629: no stray continuation bytes, no over-long forms, no
    // surrogates, nothing above U+10FFFF).
    bool is_valid() override;
    void reset() override;
    // Steps over one sequence: a zero byte is a step of 1 that counts no
    // character; a sequence cut short by the end of the text gives the bytes
    // left; a lead byte whose continuation bytes are wrong is a step of 1.
    std::size_t next() override;
    bool at_end() override;
    // The number of characters before the first zero byte or the end. Throws
    // std::runtime_error("not utf-8") when the text is not valid.
    std::size_t count() override;
    // 0 for invalid text; otherwise the text before its first zero byte, at
    // most 1024 wide characters of it, converted to the ANSI code page.
    // Throws std::logic_error("destination buffer error") when `size` is 0,
    // and std::runtime_error when a conversion fails or the buffer is too
    // small.
    std::size_t to_ansi(char* buffer, std::size_t size) override;

    // Bytes stepped over and characters counted since the start or the last
    // reset.
    std::size_t position() const { return _position; }
    std::size_t characters() const { return _characters; }

private:
    std::string_view _text;
    std::size_t _position = 0;
    std::size_t _characters = 0;
};

// Walks text in a multi-byte code page through its wide characters: the
// text (at most 1024 wide characters of it) is converted once at
// construction, and each step converts one character back to learn its
// length.
class common_char_iterator : public character_iterator {
public:
    // Throws std::runtime_error("MultiByteToWideChar call error, code:" and
    // the Win32 error code) when the text is not valid in `code_page`.
    common_char_iterator(std::string_view text, std::uint32_t code_page);

    // The text converted at construction.
    bool is_valid() override;
    void reset() override;
    // Throws std::runtime_error("WideCharToMultiByte call error, code:" and
    // the Win32 error code) when a character does not convert back.
    std::size_t next() override;
    bool at_end() override;
    // Characters, a surrogate pair counting as one.
    std::size_t count() override;
    // Throws std::logic_error("destination buffer error") when `size` is 0,
    // and std::runtime_error when the conversion fails or the buffer is too
    // small.
    std::size_t to_ansi(char* buffer, std::size_t size) override;

private:
    std::uint32_t _code_page;
    std::u16string _wide;
    std::size_t _position = 0;  // in wide code units
};
