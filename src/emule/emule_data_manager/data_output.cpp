/*
 * Each call is a null-checked forward to the host object, whose reference is taken on construction
 * and given back on destruction, so an object made without a host stays inert.
 */
#include "emule/emule_data_manager/data_output.h"

#include "kp_common/com_utility/string_setter.h"

data_output::data_output(IDataOutput* host_output) : _host_object_ptr(host_output) {
    if (_host_object_ptr != nullptr) _host_object_ptr->AddRef();
}

data_output::~data_output() {
    if (_host_object_ptr != nullptr) _host_object_ptr->Release();
}

void data_output::pass_value_a(std::uint32_t value) {
    if (_host_object_ptr != nullptr) _host_object_ptr->PassValueA(value);
}

void data_output::pass_value_b(std::uint32_t value) {
    if (_host_object_ptr != nullptr) _host_object_ptr->PassValueB(value);
}

void data_output::write(const range& r, const std::uint8_t* data, const std::string& resource_id) {
    if (_host_object_ptr == nullptr) return;
    _host_object_ptr->Write(r.start, r.length, data, static_cast<std::uint32_t>(resource_id.size()),
                            resource_id.empty() ? "" : resource_id.data());
}

bool data_output::is_write_stopped() {
    // Exactly S_OK means stopped. S_FALSE, a failure code or a missing host object all read as
    // still writable.
    return _host_object_ptr != nullptr && _host_object_ptr->IsWriteStopped() == S_OK;
}

std::string data_output::get_file_name() {
    std::string name;
    if (_host_object_ptr != nullptr) {
        CStringSetter setter(&name);
        // The host fills name through the setter, so the result stays empty when there is no host
        // object.
        _host_object_ptr->GetFileName(&setter);
    }
    return name;
}
