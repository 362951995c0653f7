/*
 * Presents one emule_peer to the host as a COM resource object. The peer code creates and detaches
 * these objects through the face that peer_resource_face returns, and CResource forwards each
 * query to the peer it points to. That pointer can be null, so every forwarding method tests it
 * first: most then return E_FAIL, while the yes/no queries answer S_FALSE.
 */
#include "com_class/resource_object.h"

#include <string>

#include "emule/emule_peer.h"
#include "emule/emule_peer_faces.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/string_setter.h"

namespace {

// S_FALSE is also a success code, so SUCCEEDED() is true for both answers; callers have to compare
// with S_OK.
HRESULT answer(bool value) { return value ? S_OK : S_FALSE; }

HRESULT hand_text(const std::string& text, IStringSetter* setter) {
    if (setter == nullptr) return E_POINTER;
    setter->assign(static_cast<std::uint32_t>(text.size()), text.empty() ? "" : text.data());
    return S_OK;
}

// The peer's resource object is a CResource.
class com_resource_face : public emule_peer_resource_face {
public:
    IResource* make_resource(emule_peer* peer) override { return new CResource(peer); }
    // The downcast holds only for objects that make_resource created.
    void detach(IResource* resource) override { static_cast<CResource*>(resource)->detach(); }
};

}  // namespace

emule_peer_resource_face& peer_resource_face() {
    static com_resource_face face;
    return face;
}

CResource::CResource(emule_peer* peer) : CUnknownSingleThread("CResource"), _peer(peer) {}

HRESULT CResource::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IResource*>(this), iid, out, {{IID_IResource, static_cast<IResource*>(this)}});
}

HRESULT CResource::GetDataPipe(IDataPipe** pipe) {
    if (pipe == nullptr) return E_POINTER;
    *pipe = nullptr;
    // The output was cleared before this test, so a caller without a peer sees a null pipe along
    // with E_FAIL.
    if (_peer == nullptr) return E_FAIL;
    *pipe = _peer->get_data_pipe();
    return S_OK;
}

HRESULT CResource::CloseDataPipe(IDataPipe* pipe) {
    if (_peer == nullptr) return E_FAIL;
    _peer->close_data_pipe(pipe);
    return S_OK;
}

// The numbers in these method names run two ahead of the peer's: QueryValue5 reads get_value_3,
// QueryFlag10 reads get_flag_8 and QueryValues20 reads get_values_18.
HRESULT CResource::QueryValue5(std::uint32_t* value) {
    if (value == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *value = _peer->get_value_3();
    return S_OK;
}

HRESULT CResource::QueryValue6(std::uint32_t* value) {
    if (value == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *value = _peer->get_value_4();
    return S_OK;
}

HRESULT CResource::GetKind(std::uint32_t* kind) {
    if (kind == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *kind = _peer->get_kind();
    return S_OK;
}

HRESULT CResource::GetAddressText(IStringSetter* setter) {
    // The peer is tested before the setter here, so a call that lacks both returns E_FAIL, where
    // the numeric queries would return E_POINTER.
    if (_peer == nullptr) return E_FAIL;
    return hand_text(_peer->get_address_text(), setter);
}

HRESULT CResource::GetUrl(IStringSetter* setter) {
    if (_peer == nullptr) return E_FAIL;
    return hand_text(_peer->get_url(), setter);
}

// A missing peer gives the same answer as a flag that is not set.
HRESULT CResource::QueryFlag10() { return answer(_peer != nullptr && _peer->get_flag_8()); }

HRESULT CResource::QueryFlag11() { return answer(_peer != nullptr && _peer->get_flag_9()); }

HRESULT CResource::QueryValue12(std::int32_t* value) {
    if (value == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *value = _peer->get_value_10();
    return S_OK;
}

HRESULT CResource::QueryValue13(std::int32_t* value) {
    if (value == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *value = _peer->get_value_11();
    return S_OK;
}

HRESULT CResource::GetTimeout(std::uint32_t* timeout_ms) {
    if (timeout_ms == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *timeout_ms = _peer->get_timeout();
    return S_OK;
}

HRESULT CResource::QueryValue15(std::int32_t* value) {
    if (value == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *value = _peer->get_value_13();
    return S_OK;
}

HRESULT CResource::Mark() {
    if (_peer == nullptr) return E_FAIL;
    _peer->mark();
    return S_OK;
}

HRESULT CResource::IsMarked() { return answer(_peer != nullptr && _peer->is_marked()); }

HRESULT CResource::QueryFlag18() { return answer(_peer != nullptr && _peer->get_flag_16()); }

// Both checks come before the peer is asked, so a refused call does not touch its sequence.
HRESULT CResource::NextSequence(std::uint32_t* sequence) {
    if (sequence == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    *sequence = _peer->next_sequence();
    return S_OK;
}

HRESULT CResource::QueryValues20(std::uint64_t* first, std::uint64_t* second) {
    // Both outputs are required, because the peer fills them together through references; on
    // failure neither is written.
    if (first == nullptr || second == nullptr) return E_POINTER;
    if (_peer == nullptr) return E_FAIL;
    _peer->get_values_18(*first, *second);
    return S_OK;
}
