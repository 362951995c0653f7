/*
 * Tells archives by the text from the last dot, compared without case: "a.tar.Zip" yields ".ZIP"
 * and matches, while a name without a dot never does.
 */
#include "emule/emule_part_transfer.h"

#include <cctype>
#include <string>

bool is_archive_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string extension(name.substr(dot));
    for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* archive : {".ZIP", ".RAR", ".CBZ", ".CBR", ".ACE", ".OGM"}) {
        if (extension == archive) return true;
    }
    return false;
}
