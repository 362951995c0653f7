// emule_cfg_info_manager: owns the configuration file of one open data
// manager. It loads the file into the configuration information when the
// data manager opens and saves it on demand (part verified, block ids set,
// download complete, close). It listens to the inner events only to keep
// its place among the components; it handles none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emule/emule_data_manager/emule_cfg_file.h"
#include "emule/emule_data_manager/emule_cfg_info.h"
#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager_inner_event.h"

// True when the temporary file at temp_path changed after the last save of
// the configuration file at cfg_path (it was written, damaged or cut later,
// or its length is not `preallocation`): what the configuration file says
// of its bytes no longer holds.
bool temp_file_changed_since_save(const std::string& temp_path, const std::string& cfg_path,
                                  std::uint64_t preallocation);

class emule_cfg_info_manager : public emule_data_manager_inner_event {
public:
    // Registers with the publisher, then loads the file at cfg_path into
    // cfg_info when it exists, else creates it empty. A file_exception
    // (10007: the file cannot be opened or created; 10009: it is malformed)
    // leaves the publisher as it was and propagates.
    emule_cfg_info_manager(emule_data_event_publisher* publisher, const std::string& cfg_path,
                           emule_cfg_info* cfg_info);
    ~emule_cfg_info_manager() override;

    emule_cfg_info_manager(const emule_cfg_info_manager&) = delete;
    emule_cfg_info_manager& operator=(const emule_cfg_info_manager&) = delete;

    const std::string& get_cfg_path() const { return _cfg_path; }

    // Adds the time since the last save to the elapsed time and saves the
    // file; file_exception propagates.
    void save();
    // save, with a failure reported as data error 10007 through the
    // publisher; false then.
    bool save_or_report();
    // Loads the same file into another configuration information; false on
    // any failure.
    bool load_into(emule_cfg_info& other) const;
    // Forgets every range recorded for a resource that is not written.
    void trim_resource_record();

    emule_cfg_file* cfg_file() { return _cfg_file_ptr.get(); }

private:
    std::unique_ptr<emule_cfg_file> _cfg_file_ptr;
    std::string _cfg_path;
    emule_cfg_info* _cfg_info_ptr;
    emule_data_event_publisher* _event_publisher_ptr;
    std::uint32_t _last_save_tick;
};
