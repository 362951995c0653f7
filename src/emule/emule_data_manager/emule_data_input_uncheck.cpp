/*
 * Forwards a host's calls to the kernel data input, reporting written ranges and subscribing sinks
 * to written events where verification plays no part. The reference taken in the constructor and
 * given back in the destructor brackets each use of _input. With a null input, Read, Hint and
 * GetFileName answer S_FALSE, while the other calls still answer S_OK, with no ranges and a size
 * of 0.
 */
#include "emule/emule_data_manager/emule_data_input_uncheck.h"

#include <string>

#include "emule/emule_data_manager/emule_data_input_imp.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/string_setter.h"
#include "runtime/range_array.h"

emule_data_input_uncheck::emule_data_input_uncheck(emule_data_input_imp* input)
    : CUnknownSingleThread("emule_data_input_uncheck"), _input(input) {
    // A null input leaves _host_input_ptr at its null default, so the destructor releases exactly
    // what was referenced here.
    if (_input != nullptr) _host_input_ptr = _input->host_object();
    if (_host_input_ptr != nullptr) _host_input_ptr->AddRef();
}

emule_data_input_uncheck::~emule_data_input_uncheck() {
    if (_host_input_ptr != nullptr) _host_input_ptr->Release();
}

HRESULT emule_data_input_uncheck::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IDataInput*>(this), iid, out,
                           {{IID_IDataInput, static_cast<IDataInput*>(this)}});
}

HRESULT emule_data_input_uncheck::Advise(IDataInputEvents* sink) {
    if (_input != nullptr) _input->add_written_listener(sink);
    return S_OK;
}

HRESULT emule_data_input_uncheck::Unadvise(IDataInputEvents* sink) {
    if (_input != nullptr) _input->remove_written_listener(sink);
    return S_OK;
}

HRESULT emule_data_input_uncheck::GetInputType(std::uint32_t* type) {
    if (type != nullptr) *type = 4;
    return S_OK;
}

HRESULT emule_data_input_uncheck::GetAvailableRanges(IRangesSetter* setter) {
    range_queue ranges;
    if (_input != nullptr) _input->get_written_ranges(ranges);
    if (setter != nullptr) {
        // The array is a local built from a local queue, and it is empty for a null input. The
        // setter has to take what it needs before SetRanges returns.
        const range_array array(ranges);
        setter->SetRanges(array.count(), array.first());
    }
    return S_OK;
}

HRESULT emule_data_input_uncheck::GetFileSize(std::uint64_t* size) {
    if (size != nullptr) *size = _input != nullptr ? _input->get_file_size() : 0;
    return S_OK;
}

HRESULT emule_data_input_uncheck::Read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                                       std::uint32_t read_value, std::int32_t* result) {
    if (_input == nullptr) return S_FALSE;
    // A null buffer or a zero length never reaches the input. The failure travels in result while
    // the HRESULT stays S_OK, so a caller has to look at both.
    const std::int32_t got =
        buffer == nullptr || length == 0 ? data_input_read_failed : _input->read(start, buffer, length, read_value);
    if (result != nullptr) *result = got;
    return S_OK;
}

HRESULT emule_data_input_uncheck::Hint(std::uint64_t start, std::uint64_t length) {
    if (_input == nullptr) return S_FALSE;
    _input->hint(range(start, length));
    return S_OK;
}

HRESULT emule_data_input_uncheck::GetFileName(IStringSetter* setter) {
    if (_input == nullptr) return S_FALSE;
    if (setter != nullptr) {
        const std::string name = _input->get_file_name();
        setter->assign(static_cast<std::uint32_t>(name.size()), name.empty() ? "" : name.data());
    }
    return S_OK;
}
