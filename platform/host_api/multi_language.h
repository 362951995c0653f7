// IMultiLanguage2: the host's code-page detector (the MLang face). The host
// hands it over as a service; the kernel asks it which code page a peer- or
// user-supplied byte string is written in.
//
// Only the operation the kernel calls is declared by name, at the slot it
// has in MLang's IMultiLanguage2: DetectInputCodepage is the twentieth
// operation after IUnknown's three, slot 22. The nineteen operations before
// it (code-page information, conversions, RFC 1766 names, stream
// conversion) are never called; they stand as placeholders reserved_3 ..
// reserved_21, named after their slots, so that the slot number holds. The
// operations after slot 22 are not declared: no one calls them, and a
// vtable may end after the last slot its users reach.
//
// Argument forms, chosen once for the kernel and the stand-in host:
// - fixed-width integers where MLang has DWORD (uint32), INT (int32) and
//   UINT (uint32);
// - the source bytes are passed as `const char*`: the detector reads them
//   and never writes through the pointer;
// - the detection records are our own `detect_encoding_info`, laid out as
//   MLang's DetectEncodingInfo (four 32-bit fields, 16 bytes).
// The call is synchronous and may be made from any thread.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

inline constexpr IID IID_IMultiLanguage2 = "{DCCFC164-2B38-11D2-B7EC-00C04F8F5D9A}"_guid;

// One candidate encoding found by DetectInputCodepage.
struct detect_encoding_info {
    std::uint32_t language_id;      // the language (a Windows LANGID), 0 when unknown
    std::uint32_t code_page;        // the Windows code-page number, for example 936 or 65001
    std::int32_t document_percent;  // the share of the text in this encoding, 0-100
    std::int32_t confidence;        // how sure the detector is, 0-100
};
static_assert(sizeof(detect_encoding_info) == 16, "four 32-bit fields");

struct IMultiLanguage2 : IUnknown {
    // Slots 3 to 21: not called by the kernel. An implementation returns
    // E_NOTIMPL.
    virtual HRESULT reserved_3() = 0;
    virtual HRESULT reserved_4() = 0;
    virtual HRESULT reserved_5() = 0;
    virtual HRESULT reserved_6() = 0;
    virtual HRESULT reserved_7() = 0;
    virtual HRESULT reserved_8() = 0;
    virtual HRESULT reserved_9() = 0;
    virtual HRESULT reserved_10() = 0;
    virtual HRESULT reserved_11() = 0;
    virtual HRESULT reserved_12() = 0;
    virtual HRESULT reserved_13() = 0;
    virtual HRESULT reserved_14() = 0;
    virtual HRESULT reserved_15() = 0;
    virtual HRESULT reserved_16() = 0;
    virtual HRESULT reserved_17() = 0;
    virtual HRESULT reserved_18() = 0;
    virtual HRESULT reserved_19() = 0;
    virtual HRESULT reserved_20() = 0;
    virtual HRESULT reserved_21() = 0;

    // Slot 22. Detects the code page of `*source_size` bytes at `source`.
    // `flags` selects detection modes (the kernel passes 0) and
    // `preferred_code_page` a code page to favour (the kernel passes 0, none).
    // On entry `*count` is the number of records `encodings` has room for; on
    // success the detector writes at most that many records, best first,
    // sets `*count` to the number written and `*source_size` to the number
    // of bytes it looked at, and returns S_OK. It returns S_FALSE when it
    // finds nothing (with `*count` 0) and a negative HRESULT (E_INVALIDARG for
    // a null pointer or a negative size) when it fails; after a failure the
    // caller looks at none of the out values.
    virtual HRESULT DetectInputCodepage(std::uint32_t flags, std::uint32_t preferred_code_page, const char* source,
                                        std::int32_t* source_size, detect_encoding_info* encodings,
                                        std::int32_t* count) = 0;
};

// IMultiLanguage2 with its reserved slots answering E_NOTIMPL.
using IMultiLanguage2_reserved_stubs =
    reserved_stubs<IMultiLanguage2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21>;
