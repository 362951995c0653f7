// emule_data_output_imp: the write side of a download. Every received block
// comes here (through the data manager): the bytes that are new are written
// through the I/O transfer and credited to the resource that delivered them;
// bytes for parts under repair go to the recovery that holds each part.
// Blocks for a download that is closed, failed or complete are dropped.
//
// Kernel thread only.
#pragma once

#include <cstdint>
#include <string>

#include "emule/emule_data_manager/data_output.h"
#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_cfg_info;
class emule_data_event_publisher;
class emule_file_manager;
class emule_io_transfer;
class emule_verify_manager;

class emule_data_output_imp : public data_output, public emule_data_manager_inner_event {
public:
    // None is owned; all must outlive the output. Registers as an inner
    // listener of the publisher.
    emule_data_output_imp(emule_io_transfer* io_transfer, emule_data_event_publisher* publisher,
                          emule_file_manager* file_manager, emule_cfg_info* cfg_info,
                          emule_verify_manager* verify_manager);
    ~emule_data_output_imp() override;

    // data_output
    void pass_value_a(std::uint32_t value) override;
    void pass_value_b(std::uint32_t value) override;
    // Writes the new bytes of block (data holds block.length bytes).
    void write(const range& block, const std::uint8_t* data, const std::string& resource_id) override;
    // True when the host takes no more writes for the file.
    bool is_write_stopped() override;
    std::string get_file_name() override;

    // Credits ranges to the resource, marks them written and raises
    // range_written for each.
    void record_written(const range_queue& ranges, const std::string& resource_id);

    // emule_data_manager_inner_event
    void range_verified(const range& r, bool repaired) override;

private:
    // Opens the data file of a new download on its first write; false when
    // the file cannot take writes.
    bool ensure_open();

    emule_io_transfer* _io_transfer_ptr;
    emule_data_event_publisher* _event_publisher_ptr;
    emule_file_manager* _file_manager;
    emule_cfg_info* _cfg_info_ptr;
    emule_verify_manager* _verify_manager_ptr;
};
