#include "task/choke_pipe.h"

#include "kp_common/com_utility/query_interface.h"

HRESULT choke_pipe::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IChokePipe*>(this), iid, out,
                           {{IID_IChokePipe, static_cast<IChokePipe*>(this)}});
}

HRESULT choke_pipe::QueryValue6(std::uint32_t* value) {
    if (value != nullptr) *value = 0;
    return S_OK;
}

HRESULT choke_pipe::QueryValue7(std::uint32_t* value) {
    if (value != nullptr) *value = 300;
    return S_OK;
}

HRESULT choke_pipe::QueryValue9(std::uint32_t* value) {
    if (value != nullptr) *value = 2;
    return S_OK;
}

HRESULT choke_pipe::QueryValue28(std::uint32_t* value) {
    if (value != nullptr) *value = 0xFFFFFFFFu;
    return S_OK;
}
