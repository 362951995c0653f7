/*
 * Forwards each operation to the host object when there is one and otherwise returns the empty or
 * zero value set up beforehand. The constructors decide who owns whom: a held host input is
 * referenced here and released in the destructor, while an exposed input is itself owned by the
 * COM object it creates.
 */
#include "emule/emule_data_manager/data_input.h"

#include "kp_common/com_utility/string_setter.h"
#include "runtime/range_array.h"

data_input::data_input(IDataInput* host_input) : _host_object_ptr(host_input) {
    if (_host_object_ptr != nullptr) _host_object_ptr->AddRef();
}

data_input::data_input(expose_tag) : _exposed(true) {
    // The reference handed back is this input's.
    _host_object_ptr = data_input_com_objects().expose(this);
}

// Reached for an exposed input while its COM object is being destroyed, so a Release here would
// hit an object already on its way out.
data_input::~data_input() {
    IDataInput* held = _host_object_ptr;
    _host_object_ptr = nullptr;
    // An exposed input is deleted by its own CDataInput, which is going
    // already; a held host input is released.
    if (held != nullptr && !_exposed) held->Release();
}

void data_input::release_host_object() {
    IDataInput* held = _host_object_ptr;
    // Cleared before Release, since no member may be touched once this object may be deleted.
    _host_object_ptr = nullptr;
    // May delete this object (an exposed input whose last reference it was).
    if (held != nullptr) held->Release();
}

void data_input::get_available_ranges(range_queue& out) {
    // Emptied first, so that without a host the caller sees no ranges rather than old ones.
    out.clear();
    if (_host_object_ptr == nullptr) return;
    CRangesSetter setter(&out);
    _host_object_ptr->GetAvailableRanges(&setter);
}

std::uint64_t data_input::get_file_size() {
    std::uint64_t size = 0;
    if (_host_object_ptr != nullptr) _host_object_ptr->GetFileSize(&size);
    return size;
}

void data_input::add_events_listener(IDataInputEvents* listener) {
    if (_host_object_ptr != nullptr) _host_object_ptr->Advise(listener);
}

void data_input::remove_events_listener(IDataInputEvents* listener) {
    if (_host_object_ptr != nullptr) _host_object_ptr->Unadvise(listener);
}

void data_input::hint(const range& r) {
    if (_host_object_ptr != nullptr) _host_object_ptr->Hint(r.start, r.length);
}

std::int32_t data_input::read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                              std::uint32_t read_value) {
    std::int32_t result = 0;
    // The byte count or the 0 and -1 answers come back through the last argument.
    if (_host_object_ptr != nullptr) _host_object_ptr->Read(start, buffer, length, read_value, &result);
    return result;
}

std::string data_input::get_file_name() {
    std::string name;
    if (_host_object_ptr != nullptr) {
        CStringSetter setter(&name);
        _host_object_ptr->GetFileName(&setter);
    }
    return name;
}

std::uint32_t data_input::get_input_type() {
    std::uint32_t type = 0;
    if (_host_object_ptr != nullptr) _host_object_ptr->GetInputType(&type);
    return type;
}

// Does nothing here; a derived input can override it.
void data_input::set_detached(int mode) { (void)mode; }
