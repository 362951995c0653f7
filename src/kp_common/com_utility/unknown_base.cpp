#include "kp_common/com_utility/unknown_base.h"

#include <string>

#include "kp_common/common/module_path.h"
#include "platform/assertion.h"
#include "platform/com/module_lock.h"

// "某 CUnknownSingleThread 派生类析构时引用计数不正确" and its
// CUnknownMultiThread twin, in GBK.
const char* const unknown_single_thread_count_expression =
    "(\"\xC4\xB3 CUnknownSingleThread \xC5\xC9\xC9\xFA\xC0\xE0\xCE\xF6\xB9\xB9\xCA\xB1\xD2\xFD\xD3\xC3\xBC\xC6"
    "\xCA\xFD\xB2\xBB\xD5\xFD\xC8\xB7\", m_dwRef == 1)";
const char* const unknown_multi_thread_count_expression =
    "(\"\xC4\xB3 CUnknownMultiThread \xC5\xC9\xC9\xFA\xC0\xE0\xCE\xF6\xB9\xB9\xCA\xB1\xD2\xFD\xD3\xC3\xBC\xC6"
    "\xCA\xFD\xB2\xBB\xD5\xFD\xC8\xB7\", m_dwRef == 1)";

namespace {

// The detail of the assertion: the object's name, an at sign and the
// module's file name.
void raise_wrong_count(const char* expression, const char* object_name, int line) {
    const std::string detail =
        std::string(object_name == nullptr ? "" : object_name) + "@" + module_path().filename().string();
    raise_assertion(expression, detail.c_str(), __FILE__, line);
}

}  // namespace

CUnknownSingleThread::CUnknownSingleThread(const char* object_name) : _object_name(object_name) { module_lock::lock(); }

CUnknownSingleThread::~CUnknownSingleThread() {
    if (_ref_count != 1) raise_wrong_count(unknown_single_thread_count_expression, _object_name, __LINE__);
    module_lock::unlock();
}

ULONG CUnknownSingleThread::add_ref() { return ++_ref_count; }

ULONG CUnknownSingleThread::release() {
    // The result stays in a local because the members are gone once delete this has run.
    const ULONG count = --_ref_count;
    if (count == 0) {
        _ref_count = 1;
        delete this;
    }
    return count;
}

CUnknownMultiThread::CUnknownMultiThread(const char* object_name) : _object_name(object_name) { module_lock::lock(); }

CUnknownMultiThread::~CUnknownMultiThread() {
    if (_ref_count.load(std::memory_order_acquire) != 1)
        raise_wrong_count(unknown_multi_thread_count_expression, _object_name, __LINE__);
    module_lock::unlock();
}

ULONG CUnknownMultiThread::add_ref() { return _ref_count.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CUnknownMultiThread::release() {
    // fetch_sub returns the old count, so 1 gives 0 here and exactly one thread deletes. The
    // acquire-release order lets that thread see what the others wrote before their own release.
    const ULONG count = _ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        _ref_count.store(1, std::memory_order_relaxed);
        delete this;
    }
    return count;
}
