#include "plugin/charset_analyser.h"

#include <algorithm>
#include <limits>

#include "platform/win32/interlocked.h"

namespace {

// Room for this many candidate encodings per detection.
constexpr std::int32_t max_detect_results = 8;

// A detection is taken only when the detector is more sure than this.
constexpr std::int32_t min_confidence = 50;

}  // namespace

charset_analyser& charset_analyser::instance() {
    static charset_analyser analyser;
    return analyser;
}

void charset_analyser::set_service(IMultiLanguage2* service) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_service_ptr == nullptr && service != nullptr) {
            service->AddRef();
            _service_ptr = service;
        }
    }
    // A null service counts as a user too, so release_service is owed even then.
    interlocked_increment(_users);
}

void charset_analyser::release_service() {
    if (interlocked_decrement(_users) != 0) return;
    IMultiLanguage2* released = nullptr;
    {
        std::lock_guard<std::mutex> guard(_lock);
        released = _service_ptr;
        _service_ptr = nullptr;
    }
    if (released) released->Release();
}

std::uint32_t charset_analyser::detect_code_page(std::string_view bytes) {
    IMultiLanguage2* service = nullptr;
    {
        std::lock_guard<std::mutex> guard(_lock);
        service = _service_ptr;
        if (service) service->AddRef();
    }
    if (service == nullptr) return 0;

    detect_encoding_info results[max_detect_results] = {};
    std::int32_t size =
        static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t count = max_detect_results;
    // An empty text still passes a valid pointer.
    const char* source = bytes.empty() ? "" : bytes.data();
    const HRESULT hr = service->DetectInputCodepage(0, 0, source, &size, results, &count);
    service->Release();

    if (FAILED(hr) || count < 1) return 0;
    return results[0].confidence > min_confidence ? results[0].code_page : 0;
}
