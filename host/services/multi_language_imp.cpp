#include "host/services/multi_language_imp.h"

#include <unicode/ucsdet.h>

#include "host/services/host_com_object.h"

namespace {

// No row uses code page 0, which leaves 0 free to mean "not found" in the lookup. Several names
// may share one page, as GB18030, GBK and GB2312 do with 936.
struct charset_code_page {
    std::string_view icu_name;
    std::uint32_t code_page;
};

// The names ICU's detector reports, with the Windows code page of each.
constexpr charset_code_page charset_code_pages[] = {
    {"UTF-8", 65001},       {"UTF-16LE", 1200},     {"UTF-16BE", 1201},     {"UTF-32LE", 12000},
    {"UTF-32BE", 12001},    {"GB18030", 936},       {"GBK", 936},           {"GB2312", 936},
    {"Big5", 950},          {"Shift_JIS", 932},     {"EUC-JP", 51932},      {"EUC-KR", 949},
    {"ISO-2022-JP", 50220}, {"ISO-2022-KR", 50225}, {"ISO-2022-CN", 50227}, {"ISO-8859-1", 1252},
    {"windows-1252", 1252}, {"ISO-8859-2", 28592},  {"windows-1250", 1250}, {"ISO-8859-5", 28595},
    {"windows-1251", 1251}, {"KOI8-R", 20866},      {"ISO-8859-6", 28596},  {"windows-1256", 1256},
    {"ISO-8859-7", 28597},  {"windows-1253", 1253}, {"ISO-8859-8", 28598},  {"ISO-8859-8-I", 38598},
    {"windows-1255", 1255}, {"ISO-8859-9", 28599},  {"windows-1254", 1254}, {"IBM424_rtl", 20424},
    {"IBM424_ltr", 20424},  {"IBM420_rtl", 20420},  {"IBM420_ltr", 20420},
};

class CMultiLanguage final : public host_com_object<IMultiLanguage2_reserved_stubs> {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMultiLanguage2) {
            AddRef();
            *out = static_cast<IMultiLanguage2*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT DetectInputCodepage(std::uint32_t, std::uint32_t, const char* source, std::int32_t* source_size,
                                detect_encoding_info* encodings, std::int32_t* count) override;

private:
    ~CMultiLanguage() = default;
};

// Closes the detector on every way out.
struct detector_closer {
    UCharsetDetector* detector;
    ~detector_closer() { ucsdet_close(detector); }
};

HRESULT CMultiLanguage::DetectInputCodepage(std::uint32_t, std::uint32_t, const char* source, std::int32_t* source_size,
                                            detect_encoding_info* encodings, std::int32_t* count) {
    if (source_size == nullptr || encodings == nullptr || count == nullptr) return E_INVALIDARG;
    const std::int32_t size = *source_size;
    const std::int32_t room = *count;
    if (size < 0 || room <= 0 || (source == nullptr && size > 0)) return E_INVALIDARG;
    if (size == 0) {
        *count = 0;
        return S_FALSE;
    }

    UErrorCode status = U_ZERO_ERROR;
    detector_closer closer{ucsdet_open(&status)};
    if (U_FAILURE(status)) return E_FAIL;
    ucsdet_setText(closer.detector, source, size, &status);
    std::int32_t found = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(closer.detector, &found, &status);
    if (U_FAILURE(status)) return E_FAIL;

    std::int32_t written = 0;
    for (std::int32_t i = 0; i < found && written < room; ++i) {
        UErrorCode match_status = U_ZERO_ERROR;
        const char* name = ucsdet_getName(matches[i], &match_status);
        const std::int32_t confidence = ucsdet_getConfidence(matches[i], &match_status);
        if (U_FAILURE(match_status) || name == nullptr) continue;
        const std::uint32_t code_page = windows_code_page_of_charset(name);
        if (code_page == 0) continue;
        // ICU lists its matches best first: a code page already written
        // keeps the better one.
        bool seen = false;
        for (std::int32_t j = 0; j < written; ++j) seen = seen || encodings[j].code_page == code_page;
        if (seen) continue;
        const std::int32_t bounded = confidence < 0 ? 0 : confidence > 100 ? 100 : confidence;
        encodings[written++] = detect_encoding_info{0, code_page, 100, bounded};
    }
    *count = written;
    return written > 0 ? S_OK : S_FALSE;
}

}  // namespace

// The comparison is exact and case-sensitive: "Big5" gives 950, "big5" gives 0.
std::uint32_t windows_code_page_of_charset(std::string_view icu_name) {
    for (const charset_code_page& entry : charset_code_pages)
        if (entry.icu_name == icu_name) return entry.code_page;
    return 0;
}

// The caller receives the initial reference and must Release it.
HRESULT create_multi_language(IMultiLanguage2** out) {
    if (out == nullptr) return E_POINTER;
    *out = new CMultiLanguage();
    return S_OK;
}
