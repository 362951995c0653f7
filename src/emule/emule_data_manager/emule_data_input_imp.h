// emule_data_input_imp: the read side of a download. It answers the host
// and the upload side with the ranges that can be read (the verified ones),
// reads them through the I/O transfer, and tells its listeners when ranges
// become available or reads complete.
//
// It is exposed: the host reads it through its CDataInput, which owns it.
// Two listener lists receive its events: the data-input listeners (the
// host's sinks, advised through the CDataInput) and the written-range
// listeners (the data input that offers unverified data too), both
// IDataInputEvents sinks, not referenced.
//
// A read that the host cannot answer at once (result 0) is kept: when the
// host reports its bytes loaded, they are read into the caller's buffer and
// every sink hears OnReadComplete(0, range) once, or -1 when the read failed
// (also when the data file goes first). The caller keeps the buffer alive
// until then.
//
// Detached mode (set_detached(1)) is for a host that keeps the input after
// its download stops: the input takes snapshots of what it serves and a
// reference on its CDataInput. When the data manager tears down while the
// host still holds the input, the input takes over the I/O transfer and the
// publisher and serves the snapshots until the host lets go.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emule/emule_data_manager/data_input.h"
#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_cfg_info;
class emule_data_event_publisher;
class emule_file_manager;
class emule_io_transfer;

class emule_data_input_imp : public data_input, public emule_data_manager_inner_event {
public:
    // None is owned (until the input takes over, below). Registers as an
    // inner listener of the publisher.
    emule_data_input_imp(emule_io_transfer* io_transfer, emule_data_event_publisher* publisher,
                         emule_file_manager* file_manager, emule_cfg_info* cfg_info);
    ~emule_data_input_imp() override;

    // data_input
    void get_available_ranges(range_queue& out) override;
    std::uint64_t get_file_size() override { return _file_size; }
    void add_events_listener(IDataInputEvents* listener) override;
    void remove_events_listener(IDataInputEvents* listener) override;
    void hint(const range& r) override;
    std::int32_t read(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length,
                      std::uint32_t read_value) override;
    std::string get_file_name() override { return _file_name; }
    std::uint32_t get_input_type() override { return 4; }
    void set_detached(int mode) override;
    // Entries of the data-input listener list, cleared ones included.
    std::size_t get_listener_count() const { return _listeners.size(); }

    // The written-range listeners.
    void add_written_listener(IDataInputEvents* listener);
    void remove_written_listener(IDataInputEvents* listener);
    // The written ranges (the snapshot while detached).
    void get_written_ranges(range_queue& out) const;

    // The data manager tears down. When the input is detached and the host
    // still holds it, it takes over the I/O transfer and the publisher
    // (true); otherwise it leaves detached mode (false). Either way it
    // forgets the configuration information and the file manager.
    bool take_over_at_tear_down();
    bool is_detached() const { return _detached; }
    bool owns_io() const { return _owns_io; }

    // emule_data_manager_inner_event
    void range_verified(const range& r, bool repaired) override;
    void range_corrupt(const range& r) override;
    void read_done(const range_queue& ranges) override;
    void read_failed(const range_queue& ranges) override;
    void range_written(const range& r) override;

private:
    struct pending_read {
        range r;
        std::uint8_t* buffer;
        std::uint32_t read_value;
        std::uint32_t done;
    };

    // Reads the rest of a pending read: false while the bytes are not
    // readable yet; true when it is over (done is the length on success, 0
    // on failure).
    bool finish_read(pending_read& read);
    void fail_pending_reads();
    bool is_file_open() const;
    void release_kept();
    const range_queue& readable() const;
    const range_queue& available() const;
    void notify_ranges_changed(const range_queue& all, const range_queue& added, std::vector<IDataInputEvents*>& list);
    void notify_read(std::int32_t failed, const range& r);
    // Drops cleared entries once no fan-out runs.
    void purge(std::vector<IDataInputEvents*>& list);

    emule_io_transfer* _io_transfer_ptr;
    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_file_manager* _file_manager_ptr;
    std::uint64_t _file_size;
    std::string _file_name;
    bool _detached = false;
    bool _owns_io = false;
    // The reference kept on the host object while detached.
    IDataInput* _kept_ptr = nullptr;
    range_queue _verified_snapshot;
    range_queue _written_snapshot;
    std::vector<IDataInputEvents*> _listeners;
    std::vector<IDataInputEvents*> _written_listeners;
    std::vector<pending_read> _pending;
    // Fan-outs running now (a sink may cause another event).
    int _fan_out_depth = 0;
};
