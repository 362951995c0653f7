/*
 * Carries data calls across the host boundary in both directions: the host's calls on CDataInput
 * and CDataOutput go to the kernel objects behind them, and the host's notifications to
 * CDataInputEvents go to a kernel listener. Each wrapper holds one raw pointer that may be null,
 * and the forwarding methods test it before use. The input side answers S_FALSE without its
 * object, while the output and event sides answer S_OK and drop the call. Ranges and texts are
 * converted on the way, through locals that live only as long as the call.
 */
#include "com_class/data_objects.h"

#include <string>

#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/string_setter.h"

namespace {

// Lets kernel code make and handle these COM objects through the data_input_objects interface,
// without naming the classes. It holds no state of its own.
class com_data_input_objects : public data_input_objects {
public:
    IDataInput* expose(data_input* input) override {
        CDataInput* object = new CDataInput(input);
        void* face = nullptr;
        // The new object starts at count 1 and this query raises it to 2; the Release below brings
        // it back to 1, which belongs to the caller.
        object->QueryInterface(IID_IDataInput, &face);
        // The maker's reference goes at once: the one taken above is the
        // caller's.
        object->Release();
        return static_cast<IDataInput*>(face);
    }
    std::uint32_t reference_count(const IDataInput* exposed) override {
        // An unchecked downcast: the pointer must be one that expose made, not another
        // implementation of IDataInput.
        return static_cast<const CDataInput*>(exposed)->ref_count();
    }
    // No query is needed here: the count of 1 that the sink starts with passes straight to the
    // caller.
    IDataInputEvents* make_events_sink(data_input_listener* owner) override { return new CDataInputEvents(owner); }
    void forget_owner(IDataInputEvents* sink) override { static_cast<CDataInputEvents*>(sink)->forget_owner(); }
};

}  // namespace

data_input_objects& data_input_com_objects() {
    static com_data_input_objects objects;
    return objects;
}

// ---------------------------------------------------------------------------

CDataInput::CDataInput(data_input* input) : CUnknownSingleThread("CDataInput"), _input_ptr(input) {}

CDataInput::~CDataInput() {
    // The member is cleared before the delete, so a call that comes back to this object from the
    // input's destructor finds null and answers S_FALSE instead of using a half-destroyed input.
    data_input* input = _input_ptr;
    _input_ptr = nullptr;
    delete input;
}

HRESULT CDataInput::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IDataInput*>(this), iid, out,
                           {{IID_IDataInput, static_cast<IDataInput*>(this)}});
}

HRESULT CDataInput::Advise(IDataInputEvents* sink) {
    if (_input_ptr == nullptr) return S_FALSE;
    _input_ptr->add_events_listener(sink);
    return S_OK;
}

HRESULT CDataInput::Unadvise(IDataInputEvents* sink) {
    if (_input_ptr == nullptr) return S_FALSE;
    _input_ptr->remove_events_listener(sink);
    return S_OK;
}

HRESULT CDataInput::GetInputType(std::uint32_t* type) {
    if (_input_ptr == nullptr) return S_FALSE;
    // The type is a constant of the kernel; the input itself is not asked.
    if (type != nullptr) *type = data_input_type;
    return S_OK;
}

HRESULT CDataInput::GetAvailableRanges(IRangesSetter* setter) {
    if (_input_ptr == nullptr) return S_FALSE;
    range_queue ranges;
    _input_ptr->get_available_ranges(ranges);
    if (setter != nullptr) {
        // The array is local to this block, so the pointer given to the setter holds for the
        // duration of SetRanges only.
        const range_array array(ranges);
        setter->SetRanges(array.count(), array.first());
    }
    return S_OK;
}

HRESULT CDataInput::GetFileSize(std::uint64_t* size) {
    if (_input_ptr == nullptr) return S_FALSE;
    if (size != nullptr) *size = _input_ptr->get_file_size();
    return S_OK;
}

HRESULT CDataInput::Read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t read_value,
                         std::int32_t* result) {
    if (_input_ptr == nullptr) return S_FALSE;
    // Two results are kept apart: the HRESULT says whether an input exists, and *result says how
    // the read went. A null buffer or a length of 0 therefore returns S_OK with
    // data_input_read_failed in *result, and the input is not called.
    const std::int32_t got =
        buffer == nullptr || length == 0 ? data_input_read_failed : _input_ptr->read(start, buffer, length, read_value);
    if (result != nullptr) *result = got;
    return S_OK;
}

HRESULT CDataInput::Hint(std::uint64_t start, std::uint64_t length) {
    if (_input_ptr == nullptr) return S_FALSE;
    _input_ptr->hint(range(start, length));
    return S_OK;
}

HRESULT CDataInput::GetFileName(IStringSetter* setter) {
    if (_input_ptr == nullptr) return S_FALSE;
    if (setter != nullptr) {
        const std::string name = _input_ptr->get_file_name();
        // The length travels with the text, and the local copy keeps the pointer valid during
        // assign. An empty name is passed as a non-null pointer with length 0.
        setter->assign(static_cast<std::uint32_t>(name.size()), name.empty() ? "" : name.data());
    }
    return S_OK;
}

// ---------------------------------------------------------------------------

CDataOutput::CDataOutput(data_output* output) : CUnknownSingleThread("CDataOutput"), _output_ptr(output) {}

HRESULT CDataOutput::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IDataOutput*>(this), iid, out,
                           {{IID_IDataOutput, static_cast<IDataOutput*>(this)}});
}

HRESULT CDataOutput::PassValueA(std::uint32_t value) {
    if (_output_ptr != nullptr) _output_ptr->pass_value_a(value);
    return S_OK;
}

HRESULT CDataOutput::PassValueB(std::uint32_t value) {
    if (_output_ptr != nullptr) _output_ptr->pass_value_b(value);
    return S_OK;
}

HRESULT CDataOutput::Write(std::uint64_t start, std::uint64_t length, const std::uint8_t* data,
                           std::uint32_t resource_id_length, const char* resource_id) {
    // A write with nothing to store, or with no output left to take it, counts as done.
    if (_output_ptr == nullptr || data == nullptr || length == 0) return S_OK;
    // The id is built from pointer and length, so it needs no closing NUL. A zero length or a null
    // pointer gives an empty id.
    const std::string id = resource_id_length == 0 || resource_id == nullptr
                               ? std::string()
                               : std::string(resource_id, resource_id_length);
    _output_ptr->write(range(start, length), data, id);
    return S_OK;
}

HRESULT CDataOutput::IsWriteStopped() {
    // S_OK means stopped and S_FALSE means still writing. Both are success codes, so a caller must
    // compare with S_OK. A missing output counts as stopped.
    if (_output_ptr == nullptr) return S_OK;
    return _output_ptr->is_write_stopped() ? S_OK : S_FALSE;
}

HRESULT CDataOutput::GetFileName(IStringSetter* setter) {
    if (_output_ptr == nullptr || setter == nullptr) return S_OK;
    const std::string name = _output_ptr->get_file_name();
    setter->assign(static_cast<std::uint32_t>(name.size()), name.empty() ? "" : name.data());
    return S_OK;
}

// ---------------------------------------------------------------------------

CDataInputEvents::CDataInputEvents(data_input_listener* owner)
    : CUnknownSingleThread("CDataInputEvents"), _owner_ptr(owner) {}

HRESULT CDataInputEvents::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IDataInputEvents*>(this), iid, out,
                           {{IID_IDataInputEvents, static_cast<IDataInputEvents*>(this)}});
}

HRESULT CDataInputEvents::OnReadComplete(std::int32_t failed, std::uint64_t start, std::uint64_t length) {
    if (_owner_ptr == nullptr) return S_OK;
    if (failed != 0) {
        _owner_ptr->on_read_failed(range(start, length));
    } else {
        _owner_ptr->on_read_done(range(start, length));
    }
    return S_OK;
}

HRESULT CDataInputEvents::OnRangesChanged(std::uint32_t all_count, const range_record* all, std::uint32_t added_count,
                                          const range_record* added) {
    if (_owner_ptr == nullptr) return S_OK;
    // Both lists become kernel range queues before the listener is called; the listener gets the
    // full set first and the newly added ranges second.
    range_queue all_ranges;
    range_queue added_ranges;
    array_to_ranges(all_count, all, all_ranges);
    array_to_ranges(added_count, added, added_ranges);
    _owner_ptr->on_ranges_changed(all_ranges, added_ranges);
    return S_OK;
}
