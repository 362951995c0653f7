// Base32 (the RFC 4648 alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") without
// fill characters: AICH hashes in ed2k links.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Five bits per character, most significant first; the last character holds
// the remaining bits followed by zero bits. 16 bytes give 26 characters, 20
// bytes give 32.
std::string base32_encode(const void* bytes, std::size_t length);

// Decodes `text` (A-Z and a-z alike, 2-7) into `out` (replacing its
// contents): the bits are packed most significant first and every whole
// byte is kept, text.size() * 5 / 8 bytes. False, with `out` unchanged, when
// any other character (a "=" too) appears.
bool base32_decode(std::string_view text, std::string& out);
