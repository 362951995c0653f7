/*
 * Connects one download to the host's file I/O system in both directions. Opening a file registers
 * this object as the sink and yields a file id, which reads, writes and discards pass on; -1 means
 * that no file is registered. Completions come back through the COM entry points, are copied by
 * copy_list, reduced by ranges_of to this file's bytes and published as inner events. Writes can
 * also be kept as held copies, which must be dropped whenever the file may no longer contain the
 * same bytes; open, close, release and file errors all do so through drop_held.
 */
#include "emule/emule_data_manager/emule_io_transfer.h"

#include <memory>
#include <vector>

#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "kp_common/com_utility/query_interface.h"
#include "platform/assertion.h"
#include "plugin/qv_file_io_system.h"

namespace {

std::vector<range_record> records_of(const range_queue& ranges) {
    std::vector<range_record> out;
    out.reserve(ranges.ranges().size());
    for (const range& r : ranges.ranges()) out.push_back(range_record{r.start, r.length});
    return out;
}

range_record record_of(const range& r) { return range_record{r.start, r.length}; }

// Keeps a held slab alive while the host writes from it; released on
// whichever thread the host lets go of it (and, as every COM object of the
// module, keeps the module loaded meanwhile).
class slab_keeper final : public IUnknown, public CUnknownMultiThread {
public:
    // Sharing ownership of the slab lets its bytes outlive the held writes that filled it, for as
    // long as someone references the keeper.
    explicit slab_keeper(std::shared_ptr<std::vector<std::uint8_t>> slab)
        : CUnknownMultiThread("slab_keeper"), _slab(std::move(slab)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return query_interface(static_cast<IUnknown*>(this), iid, out, {});
    }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }

private:
    std::shared_ptr<std::vector<std::uint8_t>> _slab;
};

}  // namespace

// Hands the host each run of a write that the held copies hold, from the
// slab without a copy, and the rest as a copy, in the order of the file. The
// keeper of the slab written last is kept for the next writes into it (the
// packets of a block follow each other into one slab).
class emule_io_transfer::shared_writer final : public emule_held_writes::held_listener {
public:
    // _done is the file position up to which bytes have been handed to the host; it starts at the
    // beginning of the write.
    shared_writer(emule_io_transfer& owner, const std::uint8_t* data, const range& r)
        : _owner(owner), _data(data), _r(r), _done(r.start) {}

    void on_held(const std::shared_ptr<std::vector<std::uint8_t>>& slab, std::uint64_t position,
                 const std::uint8_t* bytes, std::uint64_t length) override {
        // The gap before a held run goes first. For a write of [1000, 5000) with [2000, 4000)
        // held, this copies [1000, 2000), the run is shared, and finish copies [4000, 5000).
        copy_up_to(position);
        if (!_ok) return;
        // Comparing addresses is enough: the current keeper owns its slab, so no other slab can
        // have that address meanwhile.
        if (_owner._keeper_slab != slab.get()) {
            _owner.forget_keeper();
            // The new keeper begins with one reference, which belongs to the transfer until
            // forget_keeper releases it.
            _owner._keeper_ptr = new slab_keeper(slab);
            _owner._keeper_slab = slab.get();
        }
        _ok = qv_file_io_system::write_shared(_owner._file_id, bytes, range_record{position, length},
                                              _owner._keeper_ptr) == S_OK;
        _done = position + length;
    }
    // Copies what is left; true when the host took every byte.
    bool finish() {
        copy_up_to(_r.end());
        return _ok;
    }

private:
    void copy_up_to(std::uint64_t end) {
        // The first refusal is final: nothing more of this write is offered, and finish reports
        // false so that the caller drops the whole range. An end at or before _done leaves nothing
        // to copy.
        if (!_ok || end <= _done) return;
        // _data points at the byte for _r.start, so the file position has to be turned into an
        // offset within the write.
        _ok = qv_file_io_system::write(_owner._file_id, _data + (_done - _r.start), range_record{_done, end - _done}) ==
              S_OK;
        _done = end;
    }

    emule_io_transfer& _owner;
    const std::uint8_t* const _data;
    const range _r;
    std::uint64_t _done;
    bool _ok = true;
};

file_io_complete_callback::file_io_complete_callback() : CUnknownSingleThread("file_io_complete_callback") {}

HRESULT file_io_complete_callback::QueryInterface(const IID& iid, void** out) {
    return query_interface(static_cast<IFileIoSystemEvents*>(this), iid, out,
                           {{IID_IFileIoSystemEvents, static_cast<IFileIoSystemEvents*>(this)}});
}

file_io_complete_callback::file_ranges_list file_io_complete_callback::copy_list(std::uint32_t count,
                                                                                 const file_io_ranges* entries) {
    file_ranges_list list;
    if (count == 0 || entries == nullptr) return list;
    list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const file_io_ranges& entry = entries[i];
        // The array is checked before any of its ranges is read. One bad entry costs only itself,
        // and the rest of the list still gets through.
        if (!is_well_formed_range_array(entry.range_count, entry.ranges)) continue;
        std::vector<range> ranges;
        ranges.reserve(entry.range_count);
        for (std::uint32_t k = 0; k < entry.range_count; ++k) {
            ranges.emplace_back(entry.ranges[k].start, entry.ranges[k].length);
        }
        list.emplace_back(entry.file_id, range_queue(ranges));
    }
    return list;
}

HRESULT file_io_complete_callback::OnWriteDone(std::uint32_t count, const file_io_ranges* entries) {
    on_write_done(copy_list(count, entries));
    return S_OK;
}

HRESULT file_io_complete_callback::OnReadDone(std::uint32_t count, const file_io_ranges* entries) {
    on_read_done(copy_list(count, entries));
    return S_OK;
}

HRESULT file_io_complete_callback::OnReadFailed(std::uint32_t count, const file_io_ranges* entries) {
    on_read_failed(copy_list(count, entries));
    return S_OK;
}

HRESULT file_io_complete_callback::OnFileError(std::int32_t file_id, std::uint32_t code) {
    on_file_error(file_id, code);
    return S_OK;
}

emule_io_transfer::emule_io_transfer(emule_data_event_publisher* publisher) : _event_publisher_ptr(publisher) {
    const qv_file_io_system* _file_io_system_ptr = qv_file_io_system::instance();
    morvane_assert(_file_io_system_ptr);
}

emule_io_transfer::~emule_io_transfer() {
    // This covers an object that ends by its last Release without destroy; after destroy the file
    // has already been given up.
    if (!_destroyed) release();
    _event_publisher_ptr = nullptr;
}

void emule_io_transfer::destroy() {
    if (_destroyed) return;
    // The owner's reference is still held here, so the host letting go of the sink cannot delete
    // the object halfway through.
    release();
    _event_publisher_ptr = nullptr;
    // This must be set before the final Release, which may run the destructor at once. No member
    // may be touched after that call.
    _destroyed = true;
    // The owner's COM reference (CUnknownSingleThread's count, not the file's).
    Release();
}

// The service is looked up at each use and may be null, so callers test it first.
IFileIoSystem* emule_io_transfer::host() const { return qv_file_io_system::service(); }

// Empties the held writes but keeps the store, so later writes are held again without another
// hold_writes call.
void emule_io_transfer::drop_held() {
    forget_keeper();
    if (_held_writes_ptr) _held_writes_ptr->clear();
}

void emule_io_transfer::forget_keeper() {
    // Only the transfer's own reference goes; a reference taken elsewhere still keeps the slab
    // alive.
    if (_keeper_ptr != nullptr) _keeper_ptr->Release();
    _keeper_ptr = nullptr;
    _keeper_slab = nullptr;
}

void emule_io_transfer::hold_writes(std::uint64_t file_size, std::uint64_t part_size, std::uint64_t max_bytes) {
    // The keeper belongs to a slab of the store about to be replaced, so it goes along with it.
    forget_keeper();
    _held_writes_ptr.reset();
    if (part_size != 0) _held_writes_ptr = std::make_unique<emule_held_writes>(file_size, part_size, max_bytes);
}

std::int32_t emule_io_transfer::open(std::uint64_t size, const std::string& path, const range_queue& on_disk,
                                     std::uint8_t a, std::uint8_t b) {
    drop_held();
    _write_failed = false;
    _file_size = size;
    _file_id =
        qv_file_io_system::open_file(static_cast<IFileIoSystemEvents*>(this), size, path, records_of(on_disk), a, b);
    // A refused open leaves the id at -1, which turns later writes, reads and hints into no-ops or
    // failures.
    _opened = _file_id != -1;
    return _file_id;
}

// Leaves _opened false although the file has an id: writes are accepted already, while flush
// answers false. The same flag tells reopen that the file is only now getting its path, so its
// copies can stay.
std::int32_t emule_io_transfer::open_created(std::uint64_t size) {
    drop_held();
    _write_failed = false;
    _file_size = size;
    _file_id = qv_file_io_system::open_created_file(static_cast<IFileIoSystemEvents*>(this), size);
    return _file_id;
}

void emule_io_transfer::reopen(const std::string& path, const range_queue& on_disk, std::uint8_t a, std::uint8_t b) {
    // A created file getting its path keeps the writes queued meanwhile, and
    // their copies; a file open under another path may not hold them.
    if (_opened) drop_held();
    _write_failed = false;
    qv_file_io_system::reopen_file(_file_id, path, records_of(on_disk), a, b);
    _opened = true;
}

// Keeps the file id, unlike release, so that reopen can use the same registration again.
void emule_io_transfer::close() {
    drop_held();
    IFileIoSystem* io = host();
    if (io != nullptr && _file_id != -1) io->CloseFile(_file_id);
    _opened = false;
}

void emule_io_transfer::release() {
    drop_held();
    if (_file_id != -1) {
        IFileIoSystem* io = host();
        if (io != nullptr) io->ReleaseFile(_file_id);
        // With the id gone, completions that still arrive match nothing in ranges_of, and a second
        // release does not call the host again.
        _file_id = -1;
        _opened = false;
    }
    _file_size = 0;
}

bool emule_io_transfer::flush() {
    IFileIoSystem* io = host();
    if (_opened && io != nullptr) io->FlushFile(_file_id);
    // The answer says whether the file is open, not how the flush went.
    return _opened;
}

void emule_io_transfer::write(const std::uint8_t* data, const range& r) {
    if (_file_id == -1 || r.empty()) return;
    if (_held_writes_ptr && !_write_failed && qv_file_io_system::shares_writes()) {
        // The held copy is the host's too: one copy of the bytes, not two.
        shared_writer writer(*this, data, r);
        // The store takes its copy first and reports the held runs to the writer during this call;
        // finish then sends whatever was not held.
        _held_writes_ptr->write(r.start, data, r.length, &writer);
        // The host did not take the bytes: the file may not hold them.
        if (!writer.finish()) _held_writes_ptr->drop(range_queue(r));
        return;
    }
    // Without sharing, the host is asked first, and its answer decides whether a copy is kept.
    const HRESULT queued = qv_file_io_system::write(_file_id, data, record_of(r));
    if (!_held_writes_ptr) return;
    // After a file error copies are dropped even if this write was queued, since a later part
    // check would otherwise trust bytes that may not reach the file.
    if (queued == S_OK && !_write_failed) {
        _held_writes_ptr->write(r.start, data, r.length);
    } else {
        // The host did not take the bytes: the file may not hold them.
        _held_writes_ptr->drop(range_queue(r));
    }
}

// The buffer must have room for r.length bytes. read_value plays no part when for_check is set.
std::int32_t emule_io_transfer::read(std::uint8_t* buffer, const range& r, bool for_check, std::uint32_t read_value) {
    if (_file_id == -1) return -1;
    return for_check ? qv_file_io_system::read_for_check(_file_id, buffer, record_of(r))
                     : qv_file_io_system::read(_file_id, buffer, record_of(r), read_value);
}

void emule_io_transfer::hint(const range& r) {
    if (_file_id == -1) return;
    qv_file_io_system::notify_range(_file_id, record_of(r));
}

void emule_io_transfer::discard(const range_queue& ranges) {
    // Copies are dropped even when no file is registered, so a part check cannot pick up discarded
    // bytes.
    if (_held_writes_ptr) _held_writes_ptr->drop(ranges);
    if (_file_id == -1 || ranges.empty()) return;
    qv_file_io_system::discard_ranges(_file_id, records_of(ranges));
}

bool emule_io_transfer::query() {
    IFileIoSystem* io = host();
    return io != nullptr && io->QueryFile(_file_id) == S_OK;
}

void emule_io_transfer::pass_20(std::uint32_t value) {
    IFileIoSystem* io = host();
    if (io != nullptr) io->SetFileValue1(_file_id, value);
}

void emule_io_transfer::pass_21(std::uint32_t value) {
    IFileIoSystem* io = host();
    if (io != nullptr) io->SetFileValue2(_file_id, value);
}

range_queue emule_io_transfer::ranges_of(const file_ranges_list& list) const {
    range_queue all;
    // Without this test, an entry carrying the id -1 would count as this file's.
    if (_file_id == -1) return all;
    for (const auto& [file_id, ranges] : list) {
        if (file_id == _file_id) all.unite(ranges);
    }
    // The host names bytes of this download only.
    all.intersect(range(0, _file_size));
    return all;
}

void emule_io_transfer::on_write_done(const file_ranges_list& list) {
    const range_queue all = ranges_of(list);
    // A list that concerns only other files leaves nothing to publish, and after destroy there is
    // no publisher to tell.
    if (!all.empty() && _event_publisher_ptr != nullptr) _event_publisher_ptr->on_disk(all);
}

void emule_io_transfer::on_read_done(const file_ranges_list& list) {
    const range_queue all = ranges_of(list);
    if (!all.empty() && _event_publisher_ptr != nullptr) _event_publisher_ptr->read_done(all);
}

void emule_io_transfer::on_read_failed(const file_ranges_list& list) {
    const range_queue all = ranges_of(list);
    if (!all.empty() && _event_publisher_ptr != nullptr) _event_publisher_ptr->read_failed(all);
}

void emule_io_transfer::on_file_error(std::int32_t file_id, std::uint32_t code) {
    (void)code;
    if (file_id == -1 || file_id != _file_id) return;
    drop_held();
    // Set before the error is published: a listener that reopens the file in response clears the
    // flag, and setting it afterwards would undo that.
    _write_failed = true;
    if (_event_publisher_ptr == nullptr) return;
    _event_publisher_ptr->error(data_error_file_io);
}
