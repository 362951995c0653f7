/*
 * Lets a callee hand back a string through a COM interface by copying it into a std::string the
 * caller owns, which has to outlive the setter.
 */
#include "kp_common/com_utility/string_setter.h"

#include <new>
#include <stdexcept>

#include "kp_common/com_utility/query_interface.h"

CStringSetter::CStringSetter(std::string* target) : CUnknownSingleThread("CStringSetter"), _target(target) {}

HRESULT CStringSetter::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IStringSetter*>(this), iid, out,
                           {{IID_IStringSetter, static_cast<IStringSetter*>(this)}});
}

HRESULT CStringSetter::assign(std::uint32_t length, const char* characters) {
    if (_target == nullptr) return S_OK;
    // Tested before the pointer, so a null pointer with length 0 clears the text instead of
    // failing.
    if (length == 0) {
        _target->clear();
        return S_OK;
    }
    if (characters == nullptr) return E_POINTER;
    try {
        // Copies by length, so embedded zero bytes are kept.
        _target->assign(characters, length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
