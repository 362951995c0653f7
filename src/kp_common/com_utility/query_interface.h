// The QueryInterface answer shared by every COM class of the kernel: the
// requested IID is compared with the object's own interfaces in the order
// given, then with IUnknown. A match adds a reference and hands out that
// face; anything else clears the out pointer and gives E_NOINTERFACE.
//
//   HRESULT CStringSetter::QueryInterface(const IID& iid, void** out) {
//       return query_interface(static_cast<IStringSetter*>(this), iid, out,
//                              {{IID_IStringSetter, static_cast<IStringSetter*>(this)}});
//   }
#pragma once

#include <initializer_list>

#include "platform/com/com.h"

struct interface_entry {
    const IID& iid;
    void* face;
};

// `unknown` is the object's IUnknown face (the one handed out for IUnknown
// and the one that takes the reference).
inline HRESULT query_interface(IUnknown* unknown, const IID& iid, void** out,
                               std::initializer_list<interface_entry> faces) {
    if (out == nullptr) return E_POINTER;
    for (const interface_entry& entry : faces) {
        if (entry.iid == iid) {
            *out = entry.face;
            unknown->AddRef();
            return S_OK;
        }
    }
    if (iid == IID_IUnknown) {
        *out = unknown;
        unknown->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}
