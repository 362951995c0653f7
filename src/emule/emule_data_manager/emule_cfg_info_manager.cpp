/*
 * Keeps a download's configuration file and its in-memory information in step. The constructor
 * loads the file or creates it, save writes the information back with the time that has passed,
 * and load_into reads the same path into another object through a reader of its own. The
 * information and the publisher are borrowed and may be null later, while the file object is
 * owned. Failures travel as file_exception, which save_or_report and load_into turn into false.
 */
#include "emule/emule_data_manager/emule_cfg_info_manager.h"

#include <sys/stat.h>

#include "emule/emule_data_manager/emule_data_manager_listener.h"
#include "platform/assertion.h"
#include "platform/win32/clock.h"
#include "runtime/file_exception.h"
#include "runtime/file_utility.h"

bool temp_file_changed_since_save(const std::string& temp_path, const std::string& cfg_path,
                                  std::uint64_t preallocation) {
    struct stat temp {};
    struct stat cfg {};
    // When either file cannot be examined there is nothing to compare, and the answer is false,
    // the same as for unchanged.
    if (::stat(temp_path.c_str(), &temp) != 0 || ::stat(cfg_path.c_str(), &cfg) != 0) return false;
    if (static_cast<std::uint64_t>(temp.st_size) != preallocation) return true;
    // Nanoseconds decide only when the seconds are equal, and identical times count as unchanged:
    // 100 s 5 ns against 100 s 9 ns gives false.
    if (temp.st_mtim.tv_sec != cfg.st_mtim.tv_sec) return temp.st_mtim.tv_sec > cfg.st_mtim.tv_sec;
    return temp.st_mtim.tv_nsec > cfg.st_mtim.tv_nsec;
}

emule_cfg_info_manager::emule_cfg_info_manager(emule_data_event_publisher* publisher, const std::string& cfg_path,
                                               emule_cfg_info* cfg_info)
    : _cfg_path(cfg_path), _cfg_info_ptr(cfg_info), _event_publisher_ptr(publisher), _last_save_tick(GetTickCount()) {
    morvane_assert(_event_publisher_ptr);
    _event_publisher_ptr->add_inner_listener(this);
    try {
        if (is_file_exist(_cfg_path)) {
            _cfg_file_ptr = std::make_unique<emule_cfg_file>(_cfg_path, file_ex::open_read_write);
            if (_cfg_info_ptr != nullptr) _cfg_file_ptr->load(*_cfg_info_ptr);
        } else {
            _cfg_file_ptr = std::make_unique<emule_cfg_file>(_cfg_path, file_ex::create_always);
        }
    } catch (const file_exception&) {
        // No destructor runs for an object whose constructor throws: the
        // publisher must not keep this one.
        _cfg_file_ptr.reset();
        _event_publisher_ptr->remove_inner_listener(this);
        _cfg_info_ptr = nullptr;
        _event_publisher_ptr = nullptr;
        throw;
    }
}

emule_cfg_info_manager::~emule_cfg_info_manager() {
    _cfg_file_ptr.reset();
    if (_event_publisher_ptr != nullptr) _event_publisher_ptr->remove_inner_listener(this);
}

void emule_cfg_info_manager::save() {
    if (_cfg_info_ptr == nullptr || !_cfg_file_ptr) return;
    const std::uint32_t now = GetTickCount();
    // Unsigned subtraction stays right when the 32-bit tick wraps: from 0xFFFFFF00 to 0x00000100
    // gives 0x200, so 512 ms. The tick moves before the file is written, so a save that throws
    // does not count the same time twice.
    _cfg_info_ptr->set_elapsed_ms(_cfg_info_ptr->elapsed_ms() + (now - _last_save_tick));
    _last_save_tick = now;
    _cfg_file_ptr->save(*_cfg_info_ptr);
}

bool emule_cfg_info_manager::save_or_report() {
    try {
        save();
        return true;
    } catch (const file_exception&) {
        if (_event_publisher_ptr != nullptr) _event_publisher_ptr->error(data_error_cfg_file);
        return false;
    }
}

bool emule_cfg_info_manager::load_into(emule_cfg_info& other) const {
    try {
        emule_cfg_file reader(_cfg_path, file_ex::open_read_only);
        reader.load(other);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void emule_cfg_info_manager::trim_resource_record() {
    if (_cfg_info_ptr == nullptr) return;
    // The ranges are gathered in a local queue first, so the removals do not touch the list being
    // walked.
    range_queue unwritten;
    _cfg_info_ptr->get_unwritten(unwritten);
    for (const range& r : unwritten.ranges()) _cfg_info_ptr->resource_record().remove(r);
}
