/*
 * Serves the task interface for a shared file mostly with constants and zeroed outputs. The live
 * data is the peer list: each call looks the task up again by file key and carries the records
 * from the kernel thread through a local vector into a newly allocated list. Most output pointers
 * are optional, and a null one is skipped with S_OK.
 */
#include "com_class/emule_upload_task_object.h"

#include <cstring>
#include <vector>

#include "com_class/emule_interface_helper.h"
#include "com_class/emule_upload_file_helper.h"
#include "com_class/record_list_memory.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/task_records.h"
#include "runtime/kernel_sink.h"

CEmuleUploadTask::CEmuleUploadTask(std::string file_key)
    : CUnknownMultiThread("CEmuleUploadTask"), _file_key(std::move(file_key)) {}

HRESULT CEmuleUploadTask::QueryInterface(const IID& iid, void** out) {
    // The two faces are separate base classes, so converting `this` gives two different pointers.
    // Each interface id must be paired with the face whose method table it expects.
    IEmuleTask2* emule_face = this;
    ITask2* task_face = this;
    return query_interface(emule_face, iid, out,
                           {{IID_ITask, emule_face},
                            {IID_IEmuleTask, emule_face},
                            {IID_IEmuleTask2, emule_face},
                            {IID_ITask2, task_face}});
}

// No work has to wind down here, so the stop is complete once the event is set, and RequestStop
// can share this code. The event is manual-reset and stays signalled for later waits.
HRESULT CEmuleUploadTask::StopAndWait() {
    _stop_event.reset();
    _stop_event.set();
    return S_OK;
}

HRESULT CEmuleUploadTask::RequestStop() { return StopAndWait(); }

// The value handed out is the address of a member, so it is valid only while this object lives. A
// host must keep its reference for as long as it waits.
HRESULT CEmuleUploadTask::GetStopEvent(std::uintptr_t* event) {
    if (event == nullptr) return E_INVALIDARG;
    *event = reinterpret_cast<std::uintptr_t>(&_stop_event);
    return S_OK;
}

HRESULT CEmuleUploadTask::GetResourceCount(std::uint32_t* count) {
    if (count != nullptr) *count = 0;
    return S_OK;
}

HRESULT CEmuleUploadTask::GetMessages(std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t* filled_size,
                                      std::int32_t* status) {
    // The size is reported even when the buffer is missing or too small. A call with size 0 learns
    // 4 and gets status -4; a second call with 4 bytes gets them zeroed and status 0. The return
    // value is S_OK both times.
    if (filled_size != nullptr) *filled_size = 4;
    if (buffer != nullptr && buffer_size >= 4) {
        std::memset(buffer, 0, 4);
        if (status != nullptr) *status = 0;
    } else if (status != nullptr) {
        *status = -4;
    }
    return S_OK;
}

HRESULT CEmuleUploadTask::GetTypeId(std::uint32_t* id) {
    if (id != nullptr) *id = type_id;
    return S_OK;
}

HRESULT CEmuleUploadTask::GetSpeeds(std::uint32_t* download_speed, std::uint32_t* upload_speed) {
    if (download_speed != nullptr) *download_speed = 0;
    if (upload_speed != nullptr) *upload_speed = 0;
    return S_OK;
}

HRESULT CEmuleUploadTask::reserved_22(std::uint32_t* value) {
    if (value != nullptr) *value = 0;
    return S_OK;
}

HRESULT CEmuleUploadTask::GetProgress(transfer_stat* progress) {
    if (progress != nullptr) std::memset(progress, 0, sizeof(*progress));
    return S_OK;
}

HRESULT CEmuleUploadTask::GetStatistics(task_statistics* statistics) {
    if (statistics == nullptr) return S_OK;
    // The whole record is cleared first, so that every field not set below reads 0.
    std::memset(statistics, 0, sizeof(*statistics));
    statistics->state = 11;
    statistics->data_ready = 1;
    return S_OK;
}

// The peers are copied on the kernel thread: the upload manager may end
// its task at any time there.
HRESULT CEmuleUploadTask::GetPeerInfoList(record_list** list) {
    if (list == nullptr) return S_OK;
    *list = nullptr;
    // From here on each failure leaves *list null and still returns S_OK, so the caller has to
    // test the pointer and not the result.
    if (kernel_thread_sink() == nullptr) return S_OK;
    std::vector<peer_info_record> peers;
    // 1 means that no task was found. A call that never ran is mapped to the same value by
    // value_or.
    std::int32_t found = 1;
    if (is_kernel_thread()) {
        found = emule_upload_file_helper::instance().copy_peer_list(_file_key, &peers);
    } else {
        found = send_kernel_call(&emule_upload_file_helper::instance(), &emule_upload_file_helper::copy_peer_list,
                                 _file_key, &peers)
                    .value_or(1);
    }
    // The list counts its items in 32 bits; a larger size would be cut by the cast below.
    if (found != 0 || peers.size() > UINT32_MAX) return S_OK;
    record_list* made = allocate_record_list(static_cast<std::uint32_t>(peers.size()), sizeof(peer_info_record));
    if (made == nullptr) return S_OK;
    // A running task without peers still gives a list, with count 0 and a null items block, which
    // must not be passed to memcpy. A null list therefore differs from an empty one.
    if (!peers.empty()) std::memcpy(made->items, peers.data(), peers.size() * sizeof(peer_info_record));
    *list = made;
    return S_OK;
}
