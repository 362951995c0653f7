// IFileIoSystem: the host's file I/O system, through which the kernel reads
// and writes the data file of each download, and IFileIoSystemEvents, the
// kernel's sink for its completions.
//
// A file is registered with a sink and named afterwards by the 32-bit file
// id that the host returns (ids are 0 or more; -1 means none). Writes are
// queued and written asynchronously; the host reports a range written only
// once it is durable on disk. Reads are answered from what is readable now;
// bytes that are not readable yet are loaded in the background and reported,
// after which the kernel reads again.
//
// Rules shared by every operation here:
// - Every operation is called on the kernel thread. Completions are
//   delivered on the kernel thread through the sink given at registration,
//   never inside the call that caused them, and never for a file id after
//   ReleaseFile of that id has returned.
// - A range is (start, length), two unsigned 64-bit values; a range list is a
//   count and a pointer to that many range_record (sorted, disjoint; the
//   list is read during the call only).
// - A path is `path_length` characters with no terminator.
// - A call with a file id that is not registered answers E_INVALIDARG.
// - A read sees every byte written before it, durable or not.
//
// Choices of this ABI (slots 8, 10, 14, 18, 19 and the meaning of slots
// 12, 20, 21 and of the two flag bytes are not known from the host's
// interface):
// - the unknown slots are reserved;
// - slot 12 takes the file id and answers S_OK while the file is registered
//   and no error has been reported for it;
// - slots 20 and 21 take the file id and one value, which the stand-in
//   accepts and ignores;
// - the flag bytes of OpenFile and ReopenFile are passed through (the kernel
//   gives 1, 0 for a download's temporary file and 0, 1 for a finished
//   file); the stand-in opens the file for reading and writing either way;
// - the sink's four operations are slots 3 to 6 in the order write done,
//   read done, read failed, file error;
// - the completion lists carry file_io_ranges records (below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/range_record.h"
#include "platform/host_api/reserved_stubs.h"

inline constexpr IID IID_IFileIoSystem = "{82B08F8B-1ECC-4240-8A33-D2E19E51C135}"_guid;
inline constexpr IID IID_IFileIoSystemEvents = "{9144D621-D892-458C-B339-11B6BD8EF67C}"_guid;
// Ours: a host's own file I/O system may lack it (see IFileIoSharedWrite).
inline constexpr IID IID_IFileIoSharedWrite = "{FEB26D9A-8FD6-447D-8898-09A6EB630AD2}"_guid;

// One entry of a completion list: the ranges of one file. The storage of the
// list and of its ranges is valid during the sink's call only.
struct file_io_ranges {
    std::int32_t file_id;
    std::uint32_t range_count;
    const range_record* ranges;
};
static_assert(offsetof(file_io_ranges, file_id) == 0);
static_assert(offsetof(file_io_ranges, range_count) == 4);
static_assert(offsetof(file_io_ranges, ranges) == 8);
static_assert(sizeof(file_io_ranges) == 8 + sizeof(void*));

// The kernel's sink. Each list holds entries of every file that the sink has
// registered, so a receiver picks its own file id; a list may hold several
// entries for one file. The kernel answers 0 to each.
struct IFileIoSystemEvents : IUnknown {
    // slot 3. These ranges are written and durable on disk.
    virtual HRESULT OnWriteDone(std::uint32_t count, const file_io_ranges* entries) = 0;
    // slot 4. These ranges, which a read could not give at once, are
    // readable now.
    virtual HRESULT OnReadDone(std::uint32_t count, const file_io_ranges* entries) = 0;
    // slot 5. Loading these ranges failed; reads of them fail.
    virtual HRESULT OnReadFailed(std::uint32_t count, const file_io_ranges* entries) = 0;
    // slot 6. Writing file `file_id` failed with Win32 error `code` (112 disk
    // full, ...); queued writes of that file are dropped.
    virtual HRESULT OnFileError(std::int32_t file_id, std::uint32_t code) = 0;
};

struct IFileIoSystem : IUnknown {
    // slot 3. Registers the existing file `path` of `size` bytes with `sink`
    // (the host keeps a reference while an id of that sink is registered).
    // `ranges` are the ranges already written in the file. *file_id gets
    // the new id; -1 and a negative result when the file cannot be opened.
    virtual HRESULT OpenFile(IFileIoSystemEvents* sink, std::uint64_t size, std::uint32_t path_length, const char* path,
                             std::uint32_t range_count, const range_record* ranges, std::uint8_t flag_a,
                             std::uint8_t flag_b, std::int32_t* file_id) = 0;
    // slot 4. Registers a file of `size` bytes whose creation has just been
    // started (IAsynIoService::CreateFile) and that has no path here yet.
    // Writes to it are held until ReopenFile gives it a path; reads answer
    // -1 until then.
    virtual HRESULT OpenCreatedFile(IFileIoSystemEvents* sink, std::uint64_t size, std::int32_t* file_id) = 0;
    // slot 5. Gives registered file `file_id` the path `path` (after its
    // creation completed, or after it was moved to its final name) and opens
    // it there; held writes go to it. Negative when the file cannot be
    // opened; the id stays registered without a path.
    virtual HRESULT ReopenFile(std::int32_t file_id, std::uint32_t path_length, const char* path,
                               std::uint32_t range_count, const range_record* ranges, std::uint8_t flag_a,
                               std::uint8_t flag_b) = 0;
    // slot 6. Writes out the file's queued writes and closes it before
    // returning (so that it can be moved); the id stays registered without
    // an open file until ReopenFile. The written ranges are reported later.
    virtual HRESULT CloseFile(std::int32_t file_id) = 0;
    // slot 7. Writes out the file's queued writes, closes it and forgets the
    // id; nothing more is reported for it.
    virtual HRESULT ReleaseFile(std::int32_t file_id) = 0;
    // slot 8: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_8() = 0;
    // slot 9. Writes out everything queued for the file and makes it durable;
    // OnWriteDone reports the ranges afterwards (never inside this call).
    virtual HRESULT FlushFile(std::int32_t file_id) = 0;
    // slot 10: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_10() = 0;
    // slot 11. Queues a write of `length` bytes at `data` to the range
    // (start, length); the host copies the bytes before returning. The range
    // is reported through OnWriteDone once durable, or the file's failure
    // through OnFileError.
    virtual HRESULT Write(std::int32_t file_id, const void* data, std::uint64_t start, std::uint64_t length) = 0;
    // slot 12. S_OK while the file is registered and no write error has been
    // reported for it; S_FALSE after an error.
    virtual HRESULT QueryFile(std::int32_t file_id) = 0;
    // slot 13. Forgets what the host holds for these ranges: queued writes
    // not yet on disk are dropped (and never reported), loaded bytes are
    // forgotten. The ranges are about to be written again.
    virtual HRESULT DiscardRanges(std::int32_t file_id, std::uint32_t range_count, const range_record* ranges) = 0;
    // slot 14: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_14() = 0;
    // slot 15. Reads the range (start, length) into `buffer` (room for
    // `length` bytes). *result: the bytes read, 1 to length, from `start` on;
    // 0 when they cannot be read yet (the host loads them and later reports
    // the range through OnReadDone or OnReadFailed; the kernel reads again
    // then); -1 when the read fails (no open file, a range past the end of
    // the file, an I/O error). `read_value` is passed through.
    virtual HRESULT Read(std::int32_t file_id, void* buffer, std::uint64_t start, std::uint64_t length,
                         std::uint32_t read_value, std::int32_t* result) = 0;
    // slot 16. A hint that the range will be read soon; the host may load it
    // and then report it through OnReadDone.
    virtual HRESULT NotifyRange(std::int32_t file_id, std::uint64_t start, std::uint64_t length) = 0;
    // slot 17. Read as slot 15, for verification and recovery.
    virtual HRESULT ReadForCheck(std::int32_t file_id, void* buffer, std::uint64_t start, std::uint64_t length,
                                 std::int32_t* result) = 0;
    // slots 18 and 19: not used by the kernel; the stand-in answers E_NOTIMPL.
    virtual HRESULT reserved_18() = 0;
    virtual HRESULT reserved_19() = 0;
    // slots 20 and 21. One value for the file each, passed through.
    virtual HRESULT SetFileValue1(std::int32_t file_id, std::uint32_t value) = 0;
    virtual HRESULT SetFileValue2(std::int32_t file_id, std::uint32_t value) = 0;
};

// IFileIoSystem with its reserved slots answering E_NOTIMPL.
using IFileIoSystem_reserved_stubs = reserved_stubs<IFileIoSystem, 8, 10, 14, 18, 19>;

// A face of the file I/O system (QueryInterface of IFileIoSystem; our own,
// so a host may not have it) for writes whose bytes the host holds instead of
// copying them.
struct IFileIoSharedWrite : IUnknown {
    // slot 3. As IFileIoSystem::Write, except that the host does not copy
    // the bytes: it holds a reference on `keeper` until it has written them
    // or dropped them (a discard, a file error, a release), reads them only
    // meanwhile, and releases `keeper` on any of its threads. The caller
    // leaves the bytes as they are while the host holds `keeper`.
    virtual HRESULT WriteShared(std::int32_t file_id, const void* data, std::uint64_t start, std::uint64_t length,
                                IUnknown* keeper) = 0;
};
