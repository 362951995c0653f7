/*
 * Forwards calls to one reference-counted host interface and turns its HRESULT answers into plain
 * return values. Each forwarder tests the held pointer before using it, so an object holding
 * nothing still answers. The constructor and set_held_resource take the reference;
 * release_held_resource, which the destructor also calls, gives it back.
 */
#include "emule/resource.h"

#include "kp_common/com_utility/string_setter.h"
#include "platform/host_api/resource.h"

resource::resource(IResource* held) { set_held_resource(held); }

resource::~resource() { release_held_resource(); }

void resource::set_held_resource(IResource* held) {
    if (held == _held_ptr) return;
    // The new reference is taken before the old one goes, in case the old object was what kept the
    // new one alive.
    if (held != nullptr) held->AddRef();
    release_held_resource();
    _held_ptr = held;
}

void resource::release_held_resource() {
    IResource* held = _held_ptr;
    // Cleared before Release, so code that runs during the release and comes back here finds null
    // rather than a dying object.
    _held_ptr = nullptr;
    if (held != nullptr) held->Release();
}

IDataPipe* resource::get_data_pipe() {
    IDataPipe* pipe = nullptr;
    // A failed call gives null whatever it may have written to pipe.
    if (_held_ptr == nullptr || FAILED(_held_ptr->GetDataPipe(&pipe))) return nullptr;
    return pipe;
}

void resource::close_data_pipe(IDataPipe* pipe) {
    if (_held_ptr != nullptr) _held_ptr->CloseDataPipe(pipe);
}

std::uint32_t resource::get_value_3() {
    std::uint32_t value = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->QueryValue5(&value))) return 0;
    return value;
}

std::uint32_t resource::get_value_4() {
    std::uint32_t value = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->QueryValue6(&value))) return 0;
    return value;
}

std::uint32_t resource::get_kind() {
    std::uint32_t kind = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->GetKind(&kind))) return 0;
    return kind;
}

std::string resource::get_address_text() {
    std::string text;
    if (_held_ptr == nullptr) return text;
    // The setter writes into the local text and lives on the stack, so it is valid just for the
    // duration of the call.
    CStringSetter setter(&text);
    // Drops a text that was assigned before the call failed.
    if (FAILED(_held_ptr->GetAddressText(&setter))) text.clear();
    return text;
}

std::string resource::get_url() {
    std::string text;
    if (_held_ptr == nullptr) return text;
    CStringSetter setter(&text);
    if (FAILED(_held_ptr->GetUrl(&setter))) text.clear();
    return text;
}

// S_FALSE is a success code too, so the flag is compared with S_OK; a SUCCEEDED test would read
// "no" as true.
bool resource::get_flag_8() { return _held_ptr != nullptr && _held_ptr->QueryFlag10() == S_OK; }

bool resource::get_flag_9() { return _held_ptr != nullptr && _held_ptr->QueryFlag11() == S_OK; }

std::int32_t resource::get_value_10() {
    std::int32_t value = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->QueryValue12(&value))) return 0;
    return value;
}

std::int32_t resource::get_value_11() {
    std::int32_t value = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->QueryValue13(&value))) return 0;
    return value;
}

std::uint32_t resource::get_timeout() {
    std::uint32_t timeout = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->GetTimeout(&timeout))) return 0;
    return timeout;
}

std::int32_t resource::get_value_13() {
    std::int32_t value = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->QueryValue15(&value))) return 0;
    return value;
}

void resource::mark() {
    if (_held_ptr != nullptr) _held_ptr->Mark();
}

bool resource::is_marked() { return _held_ptr != nullptr && _held_ptr->IsMarked() == S_OK; }

bool resource::get_flag_16() { return _held_ptr != nullptr && _held_ptr->QueryFlag18() == S_OK; }

std::uint32_t resource::next_sequence() {
    std::uint32_t sequence = 0;
    // A result of 0 also stands for a missing interface or a failed call.
    if (_held_ptr == nullptr || FAILED(_held_ptr->NextSequence(&sequence))) return 0;
    return sequence;
}

void resource::get_values_18(std::uint64_t& first, std::uint64_t& second) {
    first = 0;
    second = 0;
    if (_held_ptr == nullptr || FAILED(_held_ptr->QueryValues20(&first, &second))) {
        // Zeroed again because a failing call may already have written one of the two.
        first = 0;
        second = 0;
    }
}

HRESULT resource::get_resource(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (_held_ptr == nullptr) return E_NOINTERFACE;
    // On success the reference that QueryInterface adds belongs to the caller.
    return _held_ptr->QueryInterface(iid, out);
}
