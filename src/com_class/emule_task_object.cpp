#include "com_class/emule_task_object.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "com_class/deferred_task_deleter.h"
#include "com_class/emule_interface.h"
#include "com_class/emule_interface_helper.h"
#include "com_class/record_list_memory.h"
#include "emule/emule_data_manager/data_input.h"
#include "emule/emule_data_manager/data_output.h"
#include "emule/emule_data_manager/emule_data_input_imp.h"
#include "emule/emule_data_manager/emule_data_input_uncheck.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "kp_common/com_utility/counted_string.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/connect_info.h"
#include "platform/host_api/data_objects.h"
#include "platform/host_api/string_setter.h"
#include "runtime/connect_info.h"
#include "runtime/kernel_thread.h"
#include "runtime/resource_setting.h"
#include "task/ed2k_file_link.h"
#include "task/emule_download_task.h"
#include "task/emule_upload_manager.h"
#include "task/resource_info_ex.h"
#include "task/task_file_info.h"

namespace {

// The resource-setting entries and tuning positions the host may set.
constexpr std::uint32_t max_resource_entry_index = 10;
// The bound is inclusive, so the kind indexes 0, 1 and 2 pass.
constexpr std::uint32_t max_tuning_index = 2;

// The view is copied into an owned string within the same expression, before the temporary
// counted_string goes away, so the result does not depend on the host's buffer.
std::string to_string(std::uint32_t length, const char* text) {
    return std::string(counted_string(length, text).view());
}

// A fixed text field of the host's resource entry: its length is not
// trusted beyond the field.
std::string field_text(std::uint32_t length, const char* field, std::size_t size) {
    // The smaller of the two lengths wins: a claimed length of 100 in a field of 64 bytes copies
    // 64. The copy goes by count and does not stop at a zero byte.
    return std::string(field, std::min<std::size_t>(length, size));
}

// The size is checked before the cast, so a length above 32 bits fails instead of being cut. An
// empty text is still assigned, with length 0.
HRESULT write_string(IStringSetter* setter, const std::string& text) {
    if (setter == nullptr) return E_INVALIDARG;
    if (text.size() > UINT32_MAX) return E_FAIL;
    return setter->assign(static_cast<std::uint32_t>(text.size()), text.data());
}

// Both values are COM success codes, so a caller has to compare with S_OK; SUCCEEDED is true for a
// "no" as well.
HRESULT answer(bool value) { return value ? S_OK : S_FALSE; }

// The data output of a task object: each call goes to the data output of
// the data manager that the task has at that moment. Holds a reference on
// the task object, so the task outlives it. Kernel thread only.
class task_data_output final : public CUnknownSingleThread, public IDataOutput {
public:
    // The reference taken here is paired with the Release in the destructor.
    explicit task_data_output(CEmuleTask* owner) : CUnknownSingleThread("task_data_output"), _owner_ptr(owner) {
        _owner_ptr->AddRef();
    }
    // This can be the last reference on the task object, whose destructor then runs right here on
    // the kernel thread. That is one reason why ~CEmuleTask has a branch for that thread.
    ~task_data_output() override { _owner_ptr->Release(); }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return query_interface(static_cast<IDataOutput*>(this), iid, out,
                               {{IID_IDataOutput, static_cast<IDataOutput*>(this)}});
    }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    HRESULT PassValueA(std::uint32_t value) override {
        if (data_output* output = current(); output != nullptr) output->pass_value_a(value);
        return S_OK;
    }
    HRESULT PassValueB(std::uint32_t value) override {
        if (data_output* output = current(); output != nullptr) output->pass_value_b(value);
        return S_OK;
    }
    // A block that does not lie inside the file is dropped.
    HRESULT Write(std::uint64_t start, std::uint64_t length, const std::uint8_t* data, std::uint32_t resource_id_length,
                  const char* resource_id) override {
        data_output* output = current();
        if (output == nullptr || data == nullptr || length == 0) return S_OK;
        const std::uint64_t size = _owner_ptr->get_task()->get_ed2k_link()->get_file_size();
        if (length > size || start > size - length) return S_OK;
        const std::string id = resource_id_length == 0 || resource_id == nullptr
                                   ? std::string()
                                   : std::string(resource_id, resource_id_length);
        output->write(range(start, length), data, id);
        return S_OK;
    }
    HRESULT IsWriteStopped() override {
        data_output* output = current();
        return output == nullptr || output->is_write_stopped() ? S_OK : S_FALSE;
    }
    HRESULT GetFileName(IStringSetter* setter) override {
        data_output* output = current();
        if (output == nullptr || setter == nullptr) return S_OK;
        const std::string name = output->get_file_name();
        if (name.size() > UINT32_MAX) return E_FAIL;
        setter->assign(static_cast<std::uint32_t>(name.size()), name.data());
        return S_OK;
    }

private:
    data_output* current() const {
        emule_download_task* task = _owner_ptr->get_task();
        data_manager_writer* writer = task == nullptr ? nullptr : task->get_data_manager();
        return writer == nullptr ? nullptr : writer->get_data_output();
    }

    CEmuleTask* _owner_ptr;
};

}  // namespace

// Only stores both pointers, so the owner has to stay valid until the last Release, which takes
// its lock.
CEmuleTask::CEmuleTask(emule_download_task* task, CEmuleInterface* owner)
    : CUnknownMultiThread("CEmuleTask"), _task_ptr(task), _owner(owner) {}

// A task that the upload manager runs as its upload task is its own now
// and stays alive; any other goes with its object (the deleter waits for
// its stop where that is safe).
CEmuleTask::~CEmuleTask() {
    emule_task* task = _task_ptr;
    const bool taken_over =
        is_kernel_thread() ? is_taken_over() != 0 : send_kernel_call(this, &CEmuleTask::is_taken_over).value_or(0) != 0;
    _task_ptr = nullptr;
    if (!taken_over) deferred_task_deleter::dispose(task);
}

std::int32_t CEmuleTask::is_taken_over() {
    emule_upload_manager* manager = emule_upload_manager::existing();
    if (manager == nullptr || _task_ptr == nullptr) return 0;
    const std::string key(reinterpret_cast<const char*>(_task_ptr->get_ed2k_link()->get_file_hash().data()), 16);
    return manager->get_upload_task(key) == _task_ptr ? 1 : 0;
}

HRESULT CEmuleTask::QueryInterface(const IID& iid, void** out) {
    // Each interface base sits at its own address inside the object, so the faces are converted
    // here, while the type is known, before the table passes them on as plain pointers.
    IEmuleTask3* emule_face = this;
    ITask3* task_face = this;
    IAcceleratable* accelerate_face = this;
    // The first argument answers IUnknown. COM compares IUnknown pointers to tell whether two
    // interfaces belong to one object, so this has to be the same face at each call.
    return query_interface(accelerate_face, iid, out,
                           {{IID_ITask, emule_face},
                            {IID_IEmuleTask, emule_face},
                            {IID_IEmuleTask2, emule_face},
                            {IID_IEmuleTask3, emule_face},
                            {IID_ITask2, task_face},
                            {IID_ITask3, task_face},
                            {IID_IAcceleratable, accelerate_face}});
}

// The final decrement happens under the map's lock: no kernel-thread event
// can take a new reference from the map between the check and the erase.
ULONG CEmuleTask::Release() {
    if (_owner != nullptr) {
        // The guard covers the count check and the erase, but ends before the last release()
        // below. That release runs the destructor, which may wait for the kernel thread; waiting
        // with this lock held could block a kernel event that needs the map, and neither side
        // would go on.
        scoped_lock guard(_owner->task_object_lock());
        // Other references remain, so the map entry stays and only the count drops, still under
        // the lock.
        if (ref_count() > 1) return release();
        _owner->erase_task_object_locked(_task_ptr);
    }
    return release();
}

// S_OK says that the request was passed on, not that the task is running.
HRESULT CEmuleTask::Start() {
    _task_ptr->start();
    return S_OK;
}

// Blocks the calling thread until the stop is done; RequestStop returns at once, and IsStopping
// can then be polled.
HRESULT CEmuleTask::StopAndWait() {
    _task_ptr->stop_and_wait();
    return S_OK;
}

HRESULT CEmuleTask::RequestStop() {
    _task_ptr->request_stop();
    return S_OK;
}

// The event travels as an integer wide enough for a pointer, and this method adds no reference for
// the caller.
HRESULT CEmuleTask::GetStopEvent(std::uintptr_t* event) {
    if (event == nullptr) return E_INVALIDARG;
    *event = reinterpret_cast<std::uintptr_t>(_task_ptr->get_stop_event());
    return S_OK;
}

HRESULT CEmuleTask::IsStopping() { return answer(_task_ptr->get_run_status() == emule_download_task::run_stopping); }

// The task's host message object, asked for IConnectInfo; E_FAIL when the
// task has none.
HRESULT CEmuleTask::GetConnectInfo(IConnectInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    connect_info* messages = _task_ptr->get_connect_info();
    IConnectInfo* object = messages != nullptr ? messages->object() : nullptr;
    if (object == nullptr) return E_FAIL;
    return object->QueryInterface(IID_IConnectInfo, reinterpret_cast<void**>(out));
}

// Verified data only: the data manager's data input; all written data: a
// new emule_data_input_uncheck over it (which holds that input's host
// object), one per call.
HRESULT CEmuleTask::GetDataInput(IDataInput** input, std::uint32_t verified_only) {
    if (input == nullptr) return E_INVALIDARG;
    *input = nullptr;
    // The job writes straight through the caller's pointer, which is sound because the send waits
    // for it. The pointer was cleared beforehand, since a job that does not run would leave it
    // untouched.
    const auto result = send_kernel_call(this, &CEmuleTask::query_data_input, input, verified_only);
    // No result means that the job did not run, which includes a call made on the kernel thread
    // itself; code there uses query_data_input directly.
    return result.has_value() ? static_cast<HRESULT>(*result) : E_FAIL;
}

// Takes the same route as GetDataInput: clear, send, wait. The second argument is ignored.
HRESULT CEmuleTask::GetDataOutput(IDataOutput** output, std::uintptr_t) {
    if (output == nullptr) return E_INVALIDARG;
    *output = nullptr;
    const auto result = send_kernel_call(this, &CEmuleTask::query_data_output, output);
    return result.has_value() ? static_cast<HRESULT>(*result) : E_FAIL;
}

std::int32_t CEmuleTask::query_data_output(IDataOutput** out) {
    *out = nullptr;
    // The manager is required only at this moment. The output made below looks it up again at each
    // call, so it may outlast this manager.
    if (_task_ptr == nullptr || _task_ptr->get_data_manager() == nullptr) return E_FAIL;
    *out = new task_data_output(this);
    return S_OK;
}

std::int32_t CEmuleTask::query_data_input(IDataInput** out, std::uint32_t verified_only) {
    *out = nullptr;
    data_manager_reader* reader = _task_ptr == nullptr ? nullptr : _task_ptr->get_data_manager();
    data_input* input = reader == nullptr ? nullptr : reader->get_data_input();
    if (verified_only == 0) {
        auto* written = dynamic_cast<emule_data_input_imp*>(input);
        if (written == nullptr) return E_FAIL;
        *out = new emule_data_input_uncheck(written);
        return S_OK;
    }
    IDataInput* face = input == nullptr ? nullptr : input->host_object();
    if (face == nullptr) return E_FAIL;
    void* referenced = nullptr;
    if (FAILED(face->QueryInterface(IID_IDataInput, &referenced)) || referenced == nullptr) return E_FAIL;
    *out = static_cast<IDataInput*>(referenced);
    return S_OK;
}

// The eMule resources are the entries of the task's resource table (read
// under the task's mutex). The host sub tasks of the p2sp logic live on the
// kernel thread and this host offers none, so they count 0.
HRESULT CEmuleTask::GetResourceCount(std::uint32_t* count) {
    const resource_info_ex* table = _task_ptr->get_resource_info();
    const int entries = table == nullptr ? 0 : table->count();
    // A missing table or a negative count becomes 0. The member is set even when the count pointer
    // is null, so the call still renews the bound that GetResourceInfo uses.
    _emule_resources = entries > 0 ? static_cast<std::uint32_t>(entries) : 0;
    _p2sp_resources = 0;
    _bt_resources = 0;
    if (count != nullptr) *count = _emule_resources + _p2sp_resources + _bt_resources;
    return S_OK;
}

// An index is taken against the counts of the last GetResourceCount; an
// index at or past them fills nothing. A url of 1024 bytes or more sets only
// the length.
HRESULT CEmuleTask::GetResourceInfo(std::uint32_t index, resource_info_record* record) {
    // An index out of range also returns S_OK and leaves the record untouched, so the host has to
    // compare with the count itself.
    if (record == nullptr || index >= _emule_resources) return S_OK;
    const resource_info_ex* table = _task_ptr->get_resource_info();
    if (table == nullptr) return S_OK;
    const resource_info_entry entry = table->get_entry(static_cast<int>(index));
    record->state = entry.state;
    record->url_length = entry.url.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(entry.url.size());
    // The strict comparison keeps one byte for the closing zero: 1023 bytes fit into the field of
    // 1024, and 1024 do not. A longer url leaves the old field content in place, which the host
    // can tell from url_length.
    if (entry.url.size() < sizeof(record->url)) {
        std::memcpy(record->url, entry.url.data(), entry.url.size());
        record->url[entry.url.size()] = '\0';
    }
    record->bytes = entry.first_bytes;
    record->value = entry.value;
    record->reserved = 0;
    return S_OK;
}

// Passed on to the task's host message object (its slot 12).
HRESULT CEmuleTask::GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                                std::int32_t* status) {
    connect_info* messages = _task_ptr->get_connect_info();
    IConnectInfo* object = messages != nullptr ? messages->object() : nullptr;
    if (object == nullptr) return E_FAIL;
    return object->GetMessages(buffer, buffer_size, filled_size, status);
}

HRESULT CEmuleTask::SetResourceTuning(std::uint32_t kind_index, std::uint32_t value_a, std::uint32_t value_b) {
    if (kind_index > max_tuning_index) return E_INVALIDARG;
    // The casts carry signed values through unsigned arguments: 0xFFFFFFFF reaches the task as -1.
    _task_ptr->set_resource_tuning(static_cast<int>(kind_index), static_cast<std::int32_t>(value_a),
                                   static_cast<std::int32_t>(value_b));
    return S_OK;
}

HRESULT CEmuleTask::SetResourceEntry(std::uint32_t index, const resource_entry_record* entry) {
    // Index 10 is still valid, which makes eleven entries.
    if (index > max_resource_entry_index || entry == nullptr) return E_INVALIDARG;
    resource_setting_entry converted;
    converted.first_value = entry->first_value;
    converted.first_text = field_text(entry->first_text_length, entry->first_text, sizeof(entry->first_text));
    converted.second_value = entry->second_value;
    converted.second_text = field_text(entry->second_text_length, entry->second_text, sizeof(entry->second_text));
    // The third text is a pointer, not a fixed field, so there is no field size to cut it to and
    // its given length is used. When it is null, the converted entry keeps its default text.
    if (entry->third_text != nullptr) converted.third_text = to_string(entry->third_text_length, entry->third_text);
    _task_ptr->set_resource_entry(static_cast<int>(index), converted);
    return S_OK;
}

HRESULT CEmuleTask::SetTypeId(std::uint32_t type_id) {
    _task_ptr->set_type_id(type_id);
    return S_OK;
}

HRESULT CEmuleTask::GetTypeId(std::uint32_t* type_id) {
    if (type_id == nullptr) return E_INVALIDARG;
    *type_id = _task_ptr->get_type_id();
    return S_OK;
}

HRESULT CEmuleTask::PostTaskCommand(std::uint32_t mode) {
    // The extra reference keeps the object alive if another thread drops the host's last one
    // during the call. The Release below may then destroy the object, so nothing after it may
    // touch a member.
    AddRef();
    _task_ptr->set_acceleration_mode(mode);
    Release();
    return S_OK;
}

HRESULT CEmuleTask::IsKindSupported(std::uint32_t kind) { return answer(_task_ptr->is_kind_supported(kind)); }

// Both speeds come from one statistics call and so belong together. Either pointer may be null
// when the host wants only the other value.
HRESULT CEmuleTask::GetSpeeds(std::uint32_t* download_speed, std::uint32_t* upload_speed) {
    task_statistics statistics{};
    _task_ptr->get_statistics(statistics);
    if (download_speed != nullptr) *download_speed = statistics.download_speed;
    if (upload_speed != nullptr) *upload_speed = statistics.upload_speed;
    return S_OK;
}

HRESULT CEmuleTask::reserved_21(std::uint32_t value) {
    _task_ptr->reserved_14(value);
    return S_OK;
}

HRESULT CEmuleTask::reserved_22(std::uint32_t* value) {
    // The task is asked even when there is nowhere to put the answer.
    const std::uint32_t result = _task_ptr->reserved_query_15();
    if (value != nullptr) *value = result;
    return S_OK;
}

HRESULT CEmuleTask::SetSpeedLimiter(std::uint32_t kind, ISpeedLimiter* limiter) {
    _task_ptr->set_speed_limiter(kind, limiter);
    return S_OK;
}

HRESULT CEmuleTask::GetProgress(transfer_stat* progress) {
    if (progress == nullptr) return S_OK;
    // The three parts are fetched in one call and added up into a cleared result, so what the
    // host's record held before does not count.
    transfer_stat own{}, p2sp{}, bt{};
    _task_ptr->get_transfer_stats(own, p2sp, bt);
    *progress = transfer_stat{};
    emule_download_task::add_transfer_stat(*progress, own);
    emule_download_task::add_transfer_stat(*progress, p2sp);
    emule_download_task::add_transfer_stat(*progress, bt);
    return S_OK;
}

HRESULT CEmuleTask::SetSpeedupOption(std::uint32_t index, std::uint32_t value) {
    // Only the value 1 switches the option on; 2 switches it off just as 0 does.
    _task_ptr->set_speedup_option(index, value == 1);
    return S_OK;
}

HRESULT CEmuleTask::AddPipeSink(ITaskPipeSink* sink) {
    _task_ptr->add_pipe_sink(sink);
    return S_OK;
}

HRESULT CEmuleTask::RemovePipeSink(ITaskPipeSink* sink) {
    _task_ptr->remove_pipe_sink(sink);
    return S_OK;
}

HRESULT CEmuleTask::SetReportInfo(std::uint32_t first_length, const char* first, std::uint32_t second_length,
                                  const char* second, std::int32_t value) {
    // Both texts are required, even with length 0; one null pointer rejects the whole call and the
    // task keeps its earlier report data.
    if (first == nullptr || second == nullptr) return task_result_missing_argument;
    _task_ptr->set_report_info(to_string(first_length, first), to_string(second_length, second), value);
    return S_OK;
}

// The link comes from the file information once the task has started, and
// from the task's own link before; host threads get the copy the kernel
// thread published, never the information it is changing.
HRESULT CEmuleTask::GetFileLink(std::uint32_t flags, IStringSetter* setter) {
    if (setter == nullptr) return E_INVALIDARG;
    ed2k_file_link link;
    _task_ptr->get_file_link(link);
    std::string text;
    // S_FALSE covers a link that cannot be written with these flags and a text too long for a
    // 32-bit length. It is a success code, and the setter has not been called then.
    if (!link.to_string(text, flags) || text.size() > UINT32_MAX) return S_FALSE;
    setter->assign(static_cast<std::uint32_t>(text.size()), text.data());
    return S_OK;
}

HRESULT CEmuleTask::write_id_string(id_string which, std::size_t limit, IStringSetter* setter) {
    std::string hash, cid, bcid_list, aich_root, bcid_digest;
    _task_ptr->get_id_strings(hash, cid, bcid_list, aich_root, bcid_digest);
    const std::string* chosen = &hash;
    switch (which) {
    case id_string::hash:
        chosen = &hash;
        break;
    case id_string::cid:
        chosen = &cid;
        break;
    case id_string::bcid_list:
        chosen = &bcid_list;
        break;
    case id_string::aich_root:
        chosen = &aich_root;
        break;
    case id_string::bcid_digest:
        chosen = &bcid_digest;
        break;
    }
    if (chosen->empty()) return task_result_not_known_yet;
    if (limit != 0 && chosen->size() > limit) return task_result_buffer_too_small;
    return write_string(setter, *chosen);
}

HRESULT CEmuleTask::GetContentId(IStringSetter* setter) { return write_id_string(id_string::cid, 20, setter); }

HRESULT CEmuleTask::GetBlockIdDigest(IStringSetter* setter) {
    return write_id_string(id_string::bcid_digest, 20, setter);
}

HRESULT CEmuleTask::GetBlockIdList(IStringSetter* setter) { return write_id_string(id_string::bcid_list, 0, setter); }

HRESULT CEmuleTask::GetFileHash(IStringSetter* setter) { return write_id_string(id_string::hash, 0, setter); }

HRESULT CEmuleTask::GetAichRoot(IStringSetter* setter) { return write_id_string(id_string::aich_root, 0, setter); }

HRESULT CEmuleTask::GetStatistics(task_statistics* statistics) {
    if (statistics == nullptr) return E_INVALIDARG;
    _task_ptr->get_statistics(*statistics);
    return S_OK;
}

HRESULT CEmuleTask::GetPeerInfoList(record_list** list) {
    if (list == nullptr) return S_OK;
    *list = nullptr;
    const std::vector<peer_info_record> peers = _task_ptr->get_peer_info_list();
    if (peers.size() > UINT32_MAX) return E_OUTOFMEMORY;
    // With no peers the host still gets a list, one without items, so null is left to mean
    // failure.
    record_list* made = allocate_record_list(static_cast<std::uint32_t>(peers.size()), sizeof(peer_info_record));
    if (made == nullptr) return E_OUTOFMEMORY;
    // The data pointer of an empty vector may be null, which memcpy does not allow even for 0
    // bytes. Copying raw bytes also requires peer_info_record to stay trivially copyable.
    if (!peers.empty()) std::memcpy(made->items, peers.data(), peers.size() * sizeof(peer_info_record));
    *list = made;
    return S_OK;
}

HRESULT CEmuleTask::RenameFile(std::uint32_t name_length, const char* name) {
    if (_task_ptr == nullptr) return E_FAIL;
    // A refused rename comes back as S_FALSE, which passes a SUCCEEDED test.
    return answer(_task_ptr->rename_file(to_string(name_length, name)));
}

HRESULT CEmuleTask::GetFileName(IStringSetter* setter) {
    if (_task_ptr == nullptr) return E_FAIL;
    return write_string(setter, _task_ptr->get_file_name());
}

// The task's error goes out through the pointer; the HRESULT only says whether it could be read.
HRESULT CEmuleTask::GetErrorCode(std::int32_t* error_code) {
    if (_task_ptr == nullptr) return E_FAIL;
    if (error_code == nullptr) return E_INVALIDARG;
    *error_code = _task_ptr->get_error_code();
    return S_OK;
}

// Accepts the call and ignores both values, so a host that uses this slot sees success.
HRESULT CEmuleTask::reserved_26(std::uintptr_t, std::uintptr_t) { return S_OK; }

HRESULT CEmuleTask::reserved_27() { return S_OK; }

HRESULT CEmuleTask::SetOriginInfo(std::uint32_t version_length, const char* version, std::uint32_t product_flag,
                                  std::uint32_t partner_id_length, const char* partner_id, std::uint32_t fourth_length,
                                  const char* fourth) {
    if (_task_ptr == nullptr) return E_FAIL;
    _task_ptr->set_origin_info(to_string(version_length, version), product_flag,
                               to_string(partner_id_length, partner_id), to_string(fourth_length, fourth));
    return S_OK;
}

HRESULT CEmuleTask::SetSpeedupParam(std::uint32_t length, const char* text) {
    if (_task_ptr == nullptr) return E_FAIL;
    _task_ptr->set_speedup_param(to_string(length, text));
    return S_OK;
}

HRESULT CEmuleTask::GetSpeedupParam(IStringSetter* setter) {
    if (_task_ptr == nullptr) return E_FAIL;
    std::string param;
    _task_ptr->get_speedup_param(param);
    if (setter != nullptr) write_string(setter, param);
    // The answer tells whether a parameter is set, not whether the setter took it. With a null
    // setter the call is just that question; with a setter, an empty text is written too.
    return answer(!param.empty());
}
