// The host's code-page detector (the MLang face IMultiLanguage2): its
// DetectInputCodepage runs ICU's charset detector over the bytes and answers
// each candidate under its Windows code-page number (GB18030 as 936, Big5 as
// 950, windows-1252 and ISO-8859-1 as 1252, ...), best first, with ICU's
// confidence (0-100). Candidates whose charset has no Windows code page
// here are left out, and a code page named twice keeps its better
// candidate. The language is not reported (0).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host_api/multi_language.h"

// The Windows code page of an ICU charset name ("GB18030" -> 936); 0 for a
// name without one.
std::uint32_t windows_code_page_of_charset(std::string_view icu_name);

// A new detector, referenced once.
HRESULT create_multi_language(IMultiLanguage2** out);
