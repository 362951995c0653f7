#include "emule/emule_data_manager/emule_data_output_imp.h"

#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "emule/emule_data_manager/emule_file_manager.h"
#include "emule/emule_data_manager/emule_io_transfer.h"
#include "emule/emule_data_manager/emule_verify_manager.h"
#include "platform/assertion.h"

emule_data_output_imp::emule_data_output_imp(emule_io_transfer* io_transfer, emule_data_event_publisher* publisher,
                                             emule_file_manager* file_manager, emule_cfg_info* cfg_info,
                                             emule_verify_manager* verify_manager)
    : _io_transfer_ptr(io_transfer),
      _event_publisher_ptr(publisher),
      _file_manager(file_manager),
      _cfg_info_ptr(cfg_info),
      _verify_manager_ptr(verify_manager) {
    morvane_assert(_event_publisher_ptr);
    morvane_assert(_io_transfer_ptr);
    morvane_assert(_file_manager);
    morvane_assert(_cfg_info_ptr);
    morvane_assert(_verify_manager_ptr);
    _event_publisher_ptr->add_inner_listener(this);
}

emule_data_output_imp::~emule_data_output_imp() { _event_publisher_ptr->remove_inner_listener(this); }

void emule_data_output_imp::pass_value_a(std::uint32_t value) { _io_transfer_ptr->pass_20(value); }

void emule_data_output_imp::pass_value_b(std::uint32_t value) { _io_transfer_ptr->pass_21(value); }

bool emule_data_output_imp::is_write_stopped() { return !_io_transfer_ptr->query(); }

std::string emule_data_output_imp::get_file_name() { return _file_manager->file_name(); }

bool emule_data_output_imp::ensure_open() {
    if ((_file_manager->state() & emule_file_manager::state_not_opened) != 0) {
        // A new download creates its temporary file on the first write.
        if (!_file_manager->open()) return false;
        if (_io_transfer_ptr->file_id() == -1) {
            // The host gave no file id: nothing may be written.
            _file_manager->close();
            _event_publisher_ptr->error(data_error_file_io);
            return false;
        }
    }
    return (_file_manager->state() & emule_file_manager::state_closed) == 0;
}

void emule_data_output_imp::write(const range& block, const std::uint8_t* data, const std::string& resource_id) {
    if (block.empty() || data == nullptr) return;
    if (!ensure_open()) return;
    const std::uint64_t size = _cfg_info_ptr->file_size();
    if (_cfg_info_ptr->verified_ranges() == range_queue(range(0, size))) return;
    if ((_file_manager->state() & emule_file_manager::flag_temp_open) == 0) return;

    // The new bytes: the block inside the file minus what is written. (Only
    // the written ranges near the block are looked at: a download in random
    // order holds many of them.)
    range_queue fresh(intersect_ranges(block, range(0, size)));
    range_queue written;
    _cfg_info_ptr->written_ranges().intersect_to(block, written);
    fresh.subtract(written);
    range_queue under_repair;
    _cfg_info_ptr->corrupt_ranges().intersect_to(block, under_repair);

    if (!fresh.empty()) {
        for (const range& r : fresh.ranges()) _io_transfer_ptr->write(data + (r.start - block.start), r);
        record_written(fresh, resource_id);
    }
    if (!under_repair.empty()) _verify_manager_ptr->feed_recovery(block, under_repair, data, resource_id);
}

void emule_data_output_imp::record_written(const range_queue& ranges, const std::string& resource_id) {
    _cfg_info_ptr->resource_record().add(resource_id, ranges);
    for (const range& r : ranges.ranges()) _cfg_info_ptr->written_ranges().add_range(r);
    // A listener may change the written ranges: the ranges go out as given.
    const std::vector<range> written = ranges.ranges();
    for (const range& r : written) _event_publisher_ptr->range_written(r);
}

void emule_data_output_imp::range_verified(const range& r, bool repaired) {
    (void)r;
    (void)repaired;
    const range_queue whole(range(0, _cfg_info_ptr->file_size()));
    // The last writes must reach the disk for the completion to follow.
    if (_cfg_info_ptr->verified_ranges() == whole && !_cfg_info_ptr->is_complete()) _io_transfer_ptr->flush();
}
