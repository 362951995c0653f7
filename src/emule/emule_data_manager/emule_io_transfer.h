// emule_io_transfer: a download's one handle on the host's file I/O system.
// It registers the data file, forwards reads, writes, hints and flushes by
// the file id the host gave, and turns the host's completion lists, which
// cover every file of the sink, into inner events of its own data manager.
//
// With hold_writes it also keeps a copy of the latest written bytes
// (emule_held_writes) for the part checks, which take them in place of
// reading the part back. The copies go with the bytes they copy: on a
// discard of ranges they touch, a file error (the host drops writes after
// one, so the copies are no longer what the file holds) and a close,
// release or reopen of the file (apart from the reopen that gives a created
// file its path: the writes queued before it stay).
//
// file_io_complete_callback is the COM sink (IFileIoSystemEvents) that the
// host calls; it hands the four completions to virtual operations.
//
// Lifetime: the transfer is reference counted, because the host holds a
// reference on the sink while a file is registered and during each
// completion call. Its owner makes it with `new` and ends it with
// `destroy`, which releases the file at the host, forgets the publisher and
// drops the owner's reference; a completion call in progress keeps the
// object alive to its end, and reaches no one.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emule/emule_data_manager/emule_file_manager.h"
#include "emule/emule_data_manager/emule_held_writes.h"
#include "kp_common/com_utility/unknown_base.h"
#include "platform/host_api/file_io_system.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_data_event_publisher;

class file_io_complete_callback : public CUnknownSingleThread, public IFileIoSystemEvents {
public:
    // The completion list of one call: (file id, its ranges) per entry.
    using file_ranges_list = std::vector<std::pair<std::int32_t, range_queue>>;

    file_io_complete_callback();
    ~file_io_complete_callback() override = default;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

    // Each copies the host's list (entries with a malformed range array are
    // skipped) and hands it on. All answer 0.
    HRESULT OnWriteDone(std::uint32_t count, const file_io_ranges* entries) override;
    HRESULT OnReadDone(std::uint32_t count, const file_io_ranges* entries) override;
    HRESULT OnReadFailed(std::uint32_t count, const file_io_ranges* entries) override;
    HRESULT OnFileError(std::int32_t file_id, std::uint32_t code) override;

    virtual void on_write_done(const file_ranges_list& list) = 0;
    virtual void on_read_done(const file_ranges_list& list) = 0;
    virtual void on_read_failed(const file_ranges_list& list) = 0;
    virtual void on_file_error(std::int32_t file_id, std::uint32_t code) = 0;

    static file_ranges_list copy_list(std::uint32_t count, const file_io_ranges* entries);
};

class emule_io_transfer : public file_io_complete_callback, public emule_data_file_io {
public:
    // The publisher is not owned; it gets the inner events until destroy.
    // Takes the process-wide file I/O system holder (asserts that it exists).
    explicit emule_io_transfer(emule_data_event_publisher* publisher);

    // Releases the file at the host, forgets the publisher and drops the
    // owner's reference.
    void destroy();

    // emule_data_file_io
    std::int32_t open(std::uint64_t size, const std::string& path, const range_queue& on_disk, std::uint8_t a,
                      std::uint8_t b) override;
    std::int32_t open_created(std::uint64_t size) override;
    void reopen(const std::string& path, const range_queue& on_disk, std::uint8_t a, std::uint8_t b) override;
    void close() override;
    void release() override;
    bool flush() override;

    // Queues a write of r.length bytes at data to r (and copies them into
    // the held writes, when there are any).
    void write(const std::uint8_t* data, const range& r);
    // Keeps copies of the bytes written from now on, in windows of the parts
    // of part_size of a file of file_size bytes; part_size 0 keeps none (and
    // forgets those kept).
    void hold_writes(std::uint64_t file_size, std::uint64_t part_size,
                     std::uint64_t max_bytes = emule_held_writes::default_max_bytes);
    // The copies of the latest written bytes; null without hold_writes.
    emule_held_writes* held_writes() const { return _held_writes_ptr.get(); }
    // Reads r into buffer: the bytes read, 0 when they are not readable yet
    // (the host reports them later), -1 on failure. for_check selects the
    // read of verification and recovery; read_value goes to the host as is.
    std::int32_t read(std::uint8_t* buffer, const range& r, bool for_check, std::uint32_t read_value = 0);
    void hint(const range& r);
    // The host forgets what it holds for these ranges (they are written
    // again).
    void discard(const range_queue& ranges);
    // True while the host takes writes for the file.
    bool query();
    void pass_20(std::uint32_t value);
    void pass_21(std::uint32_t value);

    std::int32_t file_id() const { return _file_id; }
    std::uint64_t file_size() const { return _file_size; }
    bool is_opened() const { return _opened; }

    // The union of the ranges of this file in a completion list, cut to the
    // file size.
    range_queue ranges_of(const file_ranges_list& list) const;

protected:
    // Ended through destroy (or the last Release).
    ~emule_io_transfer() override;

    void on_write_done(const file_ranges_list& list) override;
    void on_read_done(const file_ranges_list& list) override;
    void on_read_failed(const file_ranges_list& list) override;
    void on_file_error(std::int32_t file_id, std::uint32_t code) override;

private:
    IFileIoSystem* host() const;
    void drop_held();
    // Lets go of the keeper of the slab written last.
    void forget_keeper();
    class shared_writer;

    std::int32_t _file_id = -1;
    std::uint64_t _file_size = 0;
    emule_data_event_publisher* _event_publisher_ptr;
    bool _opened = false;
    bool _destroyed = false;
    std::unique_ptr<emule_held_writes> _held_writes_ptr;
    // The keeper (referenced) of the held slab that the host was last handed
    // bytes of, and that slab.
    IUnknown* _keeper_ptr = nullptr;
    const std::vector<std::uint8_t>* _keeper_slab = nullptr;
    // A file error: the host takes no more writes, so none are held until
    // the file is opened again.
    bool _write_failed = false;
};
