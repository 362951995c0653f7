// A code-page detector for tests: answers DetectInputCodepage with the
// records a test sets, and keeps what it was asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_api/multi_language.h"

class fake_multi_language : public IMultiLanguage2_reserved_stubs {
public:
    // The answer to the next detections.
    HRESULT result = S_OK;
    std::vector<detect_encoding_info> records;

    // What the last detection was given.
    int calls = 0;
    // These start at values the tests do not expect, so a detection that never arrived cannot pass
    // for one with zero flags.
    std::uint32_t last_flags = 0xFFFFFFFF;
    std::uint32_t last_preferred = 0xFFFFFFFF;
    std::string last_source;
    std::int32_t last_room = -1;

    ULONG references() const { return _references; }

    // Answers with one record of `code_page` at `confidence`.
    void answer(std::uint32_t code_page, std::int32_t confidence) {
        // Replaces the whole list, but leaves result as it was; a failure set earlier stays in
        // force.
        records = {detect_encoding_info{0, code_page, 100, confidence}};
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMultiLanguage2) {
            *out = static_cast<IMultiLanguage2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++_references; }
    // Reaching 0 deletes nothing, as the test owns the object.
    ULONG Release() override { return --_references; }

    HRESULT DetectInputCodepage(std::uint32_t flags, std::uint32_t preferred_code_page, const char* source,
                                std::int32_t* source_size, detect_encoding_info* encodings,
                                std::int32_t* count) override {
        ++calls;
        // Such a call is counted, yet the last_ fields keep their earlier values.
        if (source_size == nullptr || encodings == nullptr || count == nullptr || *source_size < 0) {
            return E_INVALIDARG;
        }
        last_flags = flags;
        last_preferred = preferred_code_page;
        last_source.assign(source, static_cast<std::size_t>(*source_size));
        // The count is room on entry and records written on return, so it is saved before being
        // overwritten.
        last_room = *count;
        // A failure leaves the caller's records and count unchanged.
        if (FAILED(result)) return result;
        std::int32_t written = 0;
        for (const auto& record : records) {
            // Extra records are dropped: three records with room for two write two and set the
            // count to 2.
            if (written == *count) break;
            encodings[written++] = record;
        }
        *count = written;
        return written == 0 ? S_FALSE : result;
    }

private:
    // Starts at 1 for the test's own hold, so one outside user makes it 2.
    ULONG _references = 1;
};
