#include "runtime/record_text.h"

#include <cstring>

#include "runtime/character_iterator.h"

void copy_record_text(char* field, std::size_t field_size, std::string_view text) {
    if (field == nullptr || field_size == 0) return;
    std::size_t length = text.size();
    if (length >= field_size) {
        length = field_size - 1;
        if (utf_8_decoder(text).is_valid()) {
            while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
        }
    }
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, field_size - length);
}
