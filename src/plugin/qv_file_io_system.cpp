/*
 * Forwards file requests to the host, turning views, vectors and range records into the pointers
 * and 32-bit counts its calls take. Each forwarder fetches the process-wide service afresh and
 * gives up when it is null. The two opening calls also obtain the caller's sink face and hold it
 * only for the length of the host call. Shared writes go through a second face, which the
 * constructor queries once and the destructor releases. No lock is taken, so the holder must
 * outlive every call running through it.
 */
#include "plugin/qv_file_io_system.h"

#include <limits>

namespace {

// The sink face of the caller, referenced; null when it has none.
IFileIoSystemEvents* query_sink(IUnknown* caller) {
    if (caller == nullptr) return nullptr;
    void* sink = nullptr;
    // The reference that a successful query adds passes to the caller of this function, which must
    // release it.
    if (FAILED(caller->QueryInterface(IID_IFileIoSystemEvents, &sink))) return nullptr;
    return static_cast<IFileIoSystemEvents*>(sink);
}

// A list longer than the host's 32-bit count cannot be handed over.
bool fits(const std::vector<range_record>& ranges) {
    // Without this test the later casts would wrap: 4294967296 ranges would reach the host as a
    // count of 0.
    return ranges.size() <= std::numeric_limits<std::uint32_t>::max();
}

// data() of an empty vector may be any pointer, so an empty list is passed as null with count 0.
const range_record* first_of(const std::vector<range_record>& ranges) {
    return ranges.empty() ? nullptr : ranges.data();
}

}  // namespace

qv_file_io_system::qv_file_io_system(IFileIoSystem* service) : service_holder(service) {
    void* shared = nullptr;
    // A failed query leaves _shared_ptr null, which is how shares_writes and write_shared
    // recognise a host without the face.
    if (service != nullptr && SUCCEEDED(service->QueryInterface(IID_IFileIoSharedWrite, &shared)))
        _shared_ptr = static_cast<IFileIoSharedWrite*>(shared);
}

qv_file_io_system::~qv_file_io_system() {
    // This runs before the base destructor, so the two references are dropped separately, the
    // service's own one last.
    if (_shared_ptr != nullptr) _shared_ptr->Release();
}

std::int32_t qv_file_io_system::open_file(IUnknown* caller, std::uint64_t size, std::string_view path,
                                          const std::vector<range_record>& ranges, std::uint8_t flag_a,
                                          std::uint8_t flag_b) {
    IFileIoSystem* io = service();
    // Tested before the sink is queried, so this early return has no reference to give back.
    if (io == nullptr || !fits(ranges) || path.size() > std::numeric_limits<std::uint32_t>::max()) return -1;
    IFileIoSystemEvents* sink = query_sink(caller);
    if (sink == nullptr) return -1;
    std::int32_t file_id = -1;
    // A string_view need not end in 0, so the path's length travels with its pointer.
    const HRESULT hr =
        io->OpenFile(sink, size, static_cast<std::uint32_t>(path.size()), path.data(),
                     static_cast<std::uint32_t>(ranges.size()), first_of(ranges), flag_a, flag_b, &file_id);
    // Given back whether or not the open succeeded; the sink has to be kept alive by other
    // references after this.
    sink->Release();
    return FAILED(hr) ? -1 : file_id;
}

std::int32_t qv_file_io_system::open_created_file(IUnknown* caller, std::uint64_t size) {
    IFileIoSystem* io = service();
    if (io == nullptr) return -1;
    IFileIoSystemEvents* sink = query_sink(caller);
    if (sink == nullptr) return -1;
    std::int32_t file_id = -1;
    const HRESULT hr = io->OpenCreatedFile(sink, size, &file_id);
    sink->Release();
    return FAILED(hr) ? -1 : file_id;
}

HRESULT qv_file_io_system::reopen_file(std::int32_t file_id, std::string_view path,
                                       const std::vector<range_record>& ranges, std::uint8_t flag_a,
                                       std::uint8_t flag_b) {
    IFileIoSystem* io = service();
    if (io == nullptr) return E_FAIL;
    if (!fits(ranges) || path.size() > std::numeric_limits<std::uint32_t>::max()) return E_INVALIDARG;
    return io->ReopenFile(file_id, static_cast<std::uint32_t>(path.size()), path.data(),
                          static_cast<std::uint32_t>(ranges.size()), first_of(ranges), flag_a, flag_b);
}

HRESULT qv_file_io_system::write(std::int32_t file_id, const void* data, const range_record& where) {
    IFileIoSystem* io = service();
    if (io == nullptr) return E_FAIL;
    return io->Write(file_id, data, where.start, where.length);
}

HRESULT qv_file_io_system::write_shared(std::int32_t file_id, const void* data, const range_record& where,
                                        IUnknown* keeper) {
    const qv_file_io_system* holder = instance();
    // The static service() yields only the main face, so the holder itself is needed here, and it
    // may be absent.
    if (holder == nullptr || holder->_shared_ptr == nullptr) return E_NOINTERFACE;
    return holder->_shared_ptr->WriteShared(file_id, data, where.start, where.length, keeper);
}

HRESULT qv_file_io_system::discard_ranges(std::int32_t file_id, const std::vector<range_record>& ranges) {
    IFileIoSystem* io = service();
    if (io == nullptr) return E_FAIL;
    if (!fits(ranges)) return E_INVALIDARG;
    return io->DiscardRanges(file_id, static_cast<std::uint32_t>(ranges.size()), first_of(ranges));
}

std::int32_t qv_file_io_system::read(std::int32_t file_id, void* buffer, const range_record& where,
                                     std::uint32_t flag) {
    IFileIoSystem* io = service();
    if (io == nullptr) return -1;
    std::int32_t result = -1;
    // A failed call yields -1 whatever the host stored in result, while a stored 0 passes through,
    // so callers must tell 0 from a negative answer.
    if (FAILED(io->Read(file_id, buffer, where.start, where.length, flag, &result))) return -1;
    return result;
}

HRESULT qv_file_io_system::notify_range(std::int32_t file_id, const range_record& where) {
    IFileIoSystem* io = service();
    if (io == nullptr) return E_FAIL;
    return io->NotifyRange(file_id, where.start, where.length);
}

std::int32_t qv_file_io_system::read_for_check(std::int32_t file_id, void* buffer, const range_record& where) {
    IFileIoSystem* io = service();
    if (io == nullptr) return -1;
    std::int32_t result = -1;
    if (FAILED(io->ReadForCheck(file_id, buffer, where.start, where.length, &result))) return -1;
    return result;
}
