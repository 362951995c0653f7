// `qv_file_io_system`: the holder of the host's file I/O system
// (IFileIoSystem) and thin forwarders to the process-wide holder's service,
// which fail (-1 or E_FAIL) while there is none. A file is named by the 32-bit
// id that the host returns when it is opened; a range list passes as a
// vector of range_record (sorted and disjoint, as the host expects).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/host_api/file_io_system.h"
#include "plugin/service_holder.h"

class qv_file_io_system : public service_holder<qv_file_io_system, IFileIoSystem> {
public:
    explicit qv_file_io_system(IFileIoSystem* service);
    ~qv_file_io_system() override;

    // Registers the existing file `path` of `size` bytes whose written
    // ranges are `ranges`; completions go to the IFileIoSystemEvents face of
    // `caller`. The file id, or -1 when the host gave none (no service, no
    // sink face, or the file could not be opened).
    static std::int32_t open_file(IUnknown* caller, std::uint64_t size, std::string_view path,
                                  const std::vector<range_record>& ranges, std::uint8_t flag_a, std::uint8_t flag_b);
    // Registers the file that asyn_open_file has started to create; the file
    // id or -1.
    static std::int32_t open_created_file(IUnknown* caller, std::uint64_t size);
    // Gives a registered file a (new) path and opens it there; the host's
    // result.
    static HRESULT reopen_file(std::int32_t file_id, std::string_view path, const std::vector<range_record>& ranges,
                               std::uint8_t flag_a, std::uint8_t flag_b);
    // Queues a write of `data` to `where` (its length is the byte count).
    static HRESULT write(std::int32_t file_id, const void* data, const range_record& where);
    // The same without a copy, when the host has IFileIoSharedWrite: the
    // host holds `keeper` until the bytes are written, and they must stay
    // as they are meanwhile. E_NOINTERFACE (nothing queued) when the host
    // lacks the face.
    static HRESULT write_shared(std::int32_t file_id, const void* data, const range_record& where, IUnknown* keeper);
    // The host has IFileIoSharedWrite.
    static bool shares_writes() { return instance() != nullptr && instance()->_shared_ptr != nullptr; }
    // The host forgets what it holds for these ranges.
    static HRESULT discard_ranges(std::int32_t file_id, const std::vector<range_record>& ranges);
    // Reads `where` into `buffer`: the bytes read, 0 when they are not
    // readable yet, -1 on failure (also without a service).
    static std::int32_t read(std::int32_t file_id, void* buffer, const range_record& where, std::uint32_t flag);
    // A hint that `where` will be read soon.
    static HRESULT notify_range(std::int32_t file_id, const range_record& where);
    // The read used by verification and recovery; results as `read`.
    static std::int32_t read_for_check(std::int32_t file_id, void* buffer, const range_record& where);

private:
    // The host's shared-write face, referenced; null when it has none.
    IFileIoSharedWrite* _shared_ptr = nullptr;
};
