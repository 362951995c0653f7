// Texts copied into the fixed character fields of the records handed to the
// host: file names, server names and descriptions, paths, and the strings a
// peer's hello brings (nick, mod text), which the peer chooses freely.
#pragma once

#include <cstddef>
#include <string_view>

// Copies `text` into the `field_size` bytes at `field`, cut so that it and
// its terminating NUL fit; a UTF-8 text is cut before the character that
// would be split (other text is cut at the byte). The bytes after the NUL
// are zeroed. Nothing for a null field or a field of size 0.
void copy_record_text(char* field, std::size_t field_size, std::string_view text);
