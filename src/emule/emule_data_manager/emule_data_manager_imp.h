// emule_data_manager_imp: the data manager of a download kept in a
// temporary data file with its configuration file. It builds and owns the
// components (configuration information and its file, I/O transfer, file
// manager, data input, verification manager, data output), ties their
// lifetimes together, finishes the download (the temporary file becomes the
// final file and the configuration file is saved) and runs the
// asynchronous close, which waits at most 1000 ms for written data to reach
// the disk.
//
// Open modes: 0 a new download, 1 a resumed one, 2 a finished file (read
// only: no verification manager and no data output; writes and repair
// requests are dropped).
//
// A data error stops the components (only the data manager keeps hearing
// inner events) and reaches the listeners; a part checked before its part
// hash is known (40001) is reported without stopping anything, and the part
// is checked again once the hash set is complete.
//
// Kernel thread only. It needs the host's asynchronous I/O service (its
// close uses a timer and posted messages) and file I/O system.
#pragma once

#include <cstdint>
#include <string>

#include "emule/emule_data_manager/emule_data_event_publisher.h"
#include "emule/emule_data_manager/emule_data_manager.h"
#include "emule/emule_data_manager/emule_data_manager_inner_event.h"
#include "runtime/asyn_message_handler.h"
#include "runtime/timeout_handler.h"

class emule_cfg_info;
class emule_cfg_info_manager;
class emule_data_input_imp;
class emule_data_output_imp;
class emule_file_manager;
class emule_io_transfer;
class emule_verify_manager;

class emule_data_manager_imp : public emule_data_manager,
                               public emule_data_manager_inner_event,
                               public asyn_message_handler,
                               public timeout_handler {
public:
    // The eD2k part size.
    static constexpr std::uint32_t part_size = 9728000;
    // The longest wait of the close for written data to reach the disk.
    static constexpr std::uint32_t close_wait_ms = 1000;
    // Messages to itself and the close timer.
    static constexpr std::uintptr_t message_close = 100;
    static constexpr std::uintptr_t message_close_after_error = 101;
    static constexpr std::uint32_t timer_close = 1;

    emule_data_manager_imp();
    ~emule_data_manager_imp() override;

    // emule_data_manager: every data_manager_* face
    int open(const std::string& final_path, const std::string& temp_path, const std::string& cfg_path,
             std::uint64_t file_size, const std::string& file_hash, int mode) override;
    bool start() override;
    void close() override;
    void add_listener(emule_data_manager_listener* listener) override;
    void remove_listener(emule_data_manager_listener* listener) override;
    std::string get_file_path() override;
    std::string get_cfg_path() override { return _cfg_path; }
    std::uint64_t get_file_size() override;
    std::string get_file_hash() override;
    void get_cid_ranges(range_queue& out) override;
    void get_priority_ranges(range_queue& out) override;
    bool get_bcid_list(std::string& out) override;
    bool set_bcid_list(const std::string& cid, const std::string& list) override;
    bool get_bcid_digest(std::string& out) override;
    bool get_cid(std::string& out) override;
    bool is_complete() override;
    bool is_range_verified(std::uint64_t start, std::uint64_t end) override;
    void get_verified_ranges(range_queue& out) override;
    void get_needed_ranges(range_queue& out, std::uint64_t& file_size) override;
    bool set_file_path(const std::string& path) override;
    void set_aich_root(const std::string& root) override;
    void get_aich_root(std::string& out) override;
    void set_part_hash(std::uint32_t index, const std::string& hash) override;
    bool get_part_hash(std::uint32_t index, std::string& out) override;
    bool is_hash_set_complete() override;
    void start_ich(const range& part) override;
    void start_aich_recovery(const range& part, const std::uint8_t* data, std::uint32_t length) override;
    std::uint16_t get_aich_recovery_size(const range& part) override;
    bool get_aich_recovery_data(const range& part, std::string& out) override;
    void get_corrupt_ranges(std::vector<range>& out) override;
    void get_part_resources(const range& part, part_resource_list& out) override;
    void hint_read_range(const range& r) override;
    int read_data(std::uint64_t start, std::uint8_t* buffer, std::uint32_t length, std::uint32_t read_value) override;
    void write_received_data(const range& block, const std::uint8_t* data, const std::string& resource_id) override;
    data_input* get_data_input() override;
    data_output* get_data_output() override;
    std::uint64_t get_downloaded_bytes() override;
    std::uint64_t get_other_bytes() override;
    std::uint64_t get_peer_bytes() override;
    std::uint64_t get_emule_bytes() override;
    std::uint64_t get_bt_bytes() override;
    std::uint64_t get_lorq_bytes() override;
    std::uint32_t get_elapsed_ms() override;

    // emule_data_manager_inner_event
    void on_disk(const range_queue& ranges) override;
    void read_failed(const range_queue& ranges) override;
    void complete() override;
    void error(std::uint32_t code) override;

    // asyn_message_handler
    void on_message(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    void on_cancel(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override;
    // timeout_handler
    void on_timer(std::uint32_t timer_id) override;

    int mode() const { return _mode; }
    bool is_closing() const { return _closing; }
    // The components (null when not built), for the task and for tests.
    emule_cfg_info* cfg_info() const { return _cfg_info_ptr; }
    emule_file_manager* file_manager() const { return _file_manager_ptr; }
    emule_verify_manager* verify_manager() const { return _verify_manager_ptr; }
    emule_io_transfer* io_transfer() const { return _system_io_ptr; }

private:
    void build(const std::string& final_path, const std::string& temp_path, std::uint64_t file_size,
               const std::string& file_hash);
    // Loads a resumed download's configuration file. One that is empty or
    // malformed is set aside and the state starts again over the bytes the
    // temporary file holds; a temporary file changed since the last save
    // has its held bytes proven again.
    void open_resumed_cfg(const std::string& temp_path, std::uint64_t file_size, const std::string& file_hash);
    void tear_down();
    // The close, also re-entered by its messages and its timer.
    void continue_close();
    bool all_ids_computed() const;
    // The data file of a resumed or finished download; false when it is
    // missing or the host gave no file id.
    bool open_data_file();

    emule_data_event_publisher* _event_publisher_ptr;
    emule_cfg_info* _cfg_info_ptr = nullptr;
    emule_cfg_info_manager* _cfg_info_manager_ptr = nullptr;
    emule_io_transfer* _system_io_ptr = nullptr;
    emule_file_manager* _file_manager_ptr = nullptr;
    // Owned through its CDataInput.
    emule_data_input_imp* _input_manager_ptr = nullptr;
    emule_verify_manager* _verify_manager_ptr = nullptr;
    emule_data_output_imp* _output_manager_ptr = nullptr;
    std::string _cfg_path;
    std::string _file_hash;
    std::uint64_t _file_size = 0;
    bool _closing = false;
    bool _error_seen_while_closing = false;
    bool _flush_pending = true;
    bool _timer_fired = false;
    int _mode = mode_new;
    // The data input outlived its data manager and took the publisher.
    bool _input_detached = false;
};
