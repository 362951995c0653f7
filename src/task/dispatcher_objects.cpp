#include "task/dispatcher_objects.h"

#include <string>
#include <vector>

#include "kp_common/com_utility/query_interface.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/string_setter.h"
#include "runtime/range_array.h"

namespace {

void give_text(IStringSetter* setter, const std::string& text) {
    if (setter != nullptr) setter->assign(static_cast<std::uint32_t>(text.size()), text.data());
}

template <typename Interface>
Interface* query_for(IUnknown* object, const IID& iid) {
    if (object == nullptr) return nullptr;
    void* out = nullptr;
    if (FAILED(object->QueryInterface(iid, &out))) return nullptr;
    return static_cast<Interface*>(out);
}

}  // namespace

// ---------------------------------------------------------------------------

CErrorCorrect::CErrorCorrect(error_correct_interface* logic) : CUnknownSingleThread("CErrorCorrect"), _logic(logic) {}

HRESULT CErrorCorrect::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IErrorCorrect*>(this), iid, out,
                           {{IID_IErrorCorrect, static_cast<IErrorCorrect*>(this)}});
}

HRESULT CErrorCorrect::GetCorruptRanges(IRangesSetter* setter) {
    if (_logic == nullptr) return E_FAIL;
    std::vector<range> ranges;
    _logic->get_corrupt_ranges(ranges);
    if (setter != nullptr) {
        const range_array array(ranges);
        setter->SetRanges(array.count(), array.first());
    }
    return S_OK;
}

HRESULT CErrorCorrect::IsResourceClear(std::uint64_t start, std::uint64_t length, IDispatchedResource* resource,
                                       std::uint32_t* clear) {
    if (_logic == nullptr) return E_FAIL;
    if (clear == nullptr) return E_POINTER;
    // Without a resource there is nobody to blame.
    *clear = resource == nullptr || _logic->is_resource_clear(range(start, length), resource) ? 1 : 0;
    return S_OK;
}

HRESULT CErrorCorrect::GetPartResources(std::uint64_t start, std::uint64_t length, IPartResourcesSetter* callback) {
    if (_logic == nullptr) return E_FAIL;
    dispatcher_part_resources entries;
    _logic->get_part_resources(range(start, length), entries);
    if (callback == nullptr) return S_OK;
    for (const auto& [ranges, url] : entries) {
        const range_array array(ranges);
        callback->SetResourceRanges(static_cast<std::uint32_t>(url.size()), url.empty() ? "" : url.data(),
                                    array.count(), array.first());
    }
    return S_OK;
}

// ---------------------------------------------------------------------------

CPriorityRangesGetter::CPriorityRangesGetter(priority_ranges_getter* logic)
    : CUnknownSingleThread("CPriorityRangesGetter"), _logic(logic) {}

HRESULT CPriorityRangesGetter::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IPriorityRangesGetter*>(this), iid, out,
                           {{IID_IPriorityRangesGetter, static_cast<IPriorityRangesGetter*>(this)}});
}

HRESULT CPriorityRangesGetter::GetPriorityRanges(IRangesSetter* setter) {
    if (_logic == nullptr) return E_FAIL;
    range_queue ranges;
    _logic->get_priority_ranges(ranges);
    if (setter != nullptr) {
        const range_array array(ranges);
        setter->SetRanges(array.count(), array.first());
    }
    return S_OK;
}

// ---------------------------------------------------------------------------

CUndownloadRangesGetter::CUndownloadRangesGetter(uncomplete_ranges_getter* logic)
    : CUnknownSingleThread("CUndownloadRangesGetter"), _logic(logic) {}

HRESULT CUndownloadRangesGetter::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IUndownloadRangesGetter*>(this), iid, out,
                           {{IID_IUndownloadRangesGetter, static_cast<IUndownloadRangesGetter*>(this)}});
}

HRESULT CUndownloadRangesGetter::GetUndownloadRanges(IRangesSetter* setter, std::uint64_t* file_size) {
    if (_logic == nullptr) return E_FAIL;
    range_queue ranges;
    std::uint64_t size = 0;
    _logic->get_needed_ranges(ranges, size);
    if (file_size != nullptr) *file_size = size;
    if (setter != nullptr) {
        const range_array array(ranges);
        setter->SetRanges(array.count(), array.first());
    }
    return S_OK;
}

// ---------------------------------------------------------------------------

CTaskInfoForDispatcher::CTaskInfoForDispatcher(task_info_for_dispatcher* logic)
    : CUnknownSingleThread("CTaskInfoForDispatcher"), _logic(logic) {}

HRESULT CTaskInfoForDispatcher::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<ITaskInfoForDispatcher*>(this), iid, out,
                           {{IID_ITaskInfoForDispatcher, static_cast<ITaskInfoForDispatcher*>(this)}});
}

HRESULT CTaskInfoForDispatcher::GetTaskType(std::uint32_t* type) {
    if (_logic == nullptr) return E_FAIL;
    if (type == nullptr) return E_POINTER;
    *type = _logic->get_task_type();
    return S_OK;
}

HRESULT CTaskInfoForDispatcher::GetLink(IStringSetter* setter) {
    if (_logic == nullptr) return E_FAIL;
    std::string link;
    _logic->get_link(link);
    give_text(setter, link);
    return S_OK;
}

HRESULT CTaskInfoForDispatcher::GetContentId(IStringSetter* setter) {
    if (_logic == nullptr) return E_FAIL;
    std::string cid;
    if (!_logic->get_cid(cid)) return S_FALSE;
    give_text(setter, cid);
    return S_OK;
}

HRESULT CTaskInfoForDispatcher::GetExtraText(IStringSetter* setter) {
    if (_logic == nullptr) return E_FAIL;
    std::string text;
    if (!_logic->get_extra_text(text)) return S_FALSE;
    give_text(setter, text);
    return S_OK;
}

HRESULT CTaskInfoForDispatcher::GetFilePath(IStringSetter* setter) {
    if (_logic == nullptr) return E_FAIL;
    std::string path;
    _logic->get_file_path(path);
    give_text(setter, path);
    return S_OK;
}

HRESULT CTaskInfoForDispatcher::SetValue(std::uint32_t value) {
    if (_logic == nullptr) return E_FAIL;
    _logic->set_value(value);
    return S_OK;
}

HRESULT CTaskInfoForDispatcher::QueryValue9(std::uint32_t* value) {
    if (value != nullptr) *value = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------

IErrorCorrect* query_error_correct(IUnknown* object) { return query_for<IErrorCorrect>(object, IID_IErrorCorrect); }

IPriorityRangesGetter* query_priority_ranges_getter(IUnknown* object) {
    return query_for<IPriorityRangesGetter>(object, IID_IPriorityRangesGetter);
}

IUndownloadRangesGetter* query_undownload_ranges_getter(IUnknown* object) {
    return query_for<IUndownloadRangesGetter>(object, IID_IUndownloadRangesGetter);
}

ITaskInfoForDispatcher* query_task_info_for_dispatcher(IUnknown* object) {
    return query_for<ITaskInfoForDispatcher>(object, IID_ITaskInfoForDispatcher);
}
