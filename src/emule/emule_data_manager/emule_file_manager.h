// The temporary data file of a download and emule_file_manager, which
// creates, resumes or opens it, stamps it with its identity trailer,
// registers it with the host's file I/O system, turns disk failures into
// data error codes and at the end moves it to the final name.
//
// The temporary file is the final path followed by ".emule.qx", preallocated
// to roundup(size) + 4096 bytes (roundup: the next multiple of 4096).
// Download offset o lies at file offset o; the last 28 bytes are the
// trailer: u64 LE file size, the 16-byte eD2k hash, u32 LE 24.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/asyn_io_handler.h"
#include "runtime/range_queue.h"

class emule_cfg_info;
class emule_data_event_publisher;

// The identity trailer at the end of a temporary data file.
struct temp_file_trailer {
    static constexpr std::uint64_t size = 28;
    // The value of the last field: the bytes of the two before it.
    static constexpr std::uint32_t length_value = 24;

    std::uint64_t file_size = 0;
    // 16 bytes.
    std::string file_hash;

    // The 28 bytes.
    std::string to_bytes() const;
    // From 28 bytes of a file of file_length bytes: false unless the last
    // field is 24 and the recorded size fits in front of the trailer.
    bool from_bytes(const std::string& bytes, std::uint64_t file_length);

    // Overwrites the last 28 bytes of the file at path when it is longer
    // than that; failures are swallowed.
    void write_to_file(const std::string& path) const;
    // Reads the trailer of the file at path: false when the path is empty,
    // the file is missing or not longer than 28 bytes, or the trailer does
    // not hold (from_bytes). Failures are swallowed.
    bool read_from_file(const std::string& path);
};

// roundup(file_size) + 4096: the length of a temporary data file (all ones
// when that does not fit 64 bits).
std::uint64_t temp_file_preallocation_size(std::uint64_t file_size);

// The operations of the host's file I/O system, as the download's I/O
// transfer offers them to the file manager.
class emule_data_file_io {
public:
    virtual ~emule_data_file_io() = default;
    // Registers an existing file: its file id, or -1.
    virtual std::int32_t open(std::uint64_t size, const std::string& path, const range_queue& on_disk, std::uint8_t a,
                              std::uint8_t b) = 0;
    // Registers a file whose creation was just posted.
    virtual std::int32_t open_created(std::uint64_t size) = 0;
    // Attaches or changes the path of the registered file.
    virtual void reopen(const std::string& path, const range_queue& on_disk, std::uint8_t a, std::uint8_t b) = 0;
    // Closes the file at the host; the id stays registered.
    virtual void close() = 0;
    // Forgets the file id.
    virtual void release() = 0;
    // Writes out everything queued; false before the file has a path.
    virtual bool flush() = 0;
};

class emule_file_manager : public asyn_io_handler {
public:
    // Open modes.
    static constexpr int mode_new = 0;
    static constexpr int mode_resume = 1;
    static constexpr int mode_finished = 2;

    // States; single bits are tested.
    static constexpr int state_not_opened = 1;
    static constexpr int state_final_open = 2;
    static constexpr int state_temp_open = 6;
    static constexpr int state_closed = 64;
    static constexpr int flag_file_open = 2;
    static constexpr int flag_temp_open = 4;

    // None of io, publisher and cfg_info is owned; all must outlive the
    // manager.
    emule_file_manager(const std::string& final_path, const std::string& temp_path, emule_data_file_io* io,
                       emule_data_event_publisher* publisher, emule_cfg_info* cfg_info, int mode);
    ~emule_file_manager() override;

    // Creates (mode 0), resumes (1) or opens the finished file (2); true
    // when the file is registered with the host.
    bool open();
    bool is_file_present() const;
    // The verified ranges are the whole file.
    bool is_all_verified() const;
    // Closes the file at the host and moves the temporary file to the final
    // name, cut to the file size; a, b are the flags of its registration.
    void move_to_final(std::uint8_t a, std::uint8_t b);
    // When the final file (or, with_temp_name, the temporary one) exists,
    // picks the first free name(n).ext and reports it.
    void rename_on_collision(bool with_temp_name);
    // Every later write is dropped, and the claim on the temporary file
    // ends.
    void close();

    // The result of the asynchronous creation (Win32 error, 0 on success).
    void on_creation_complete(std::uint32_t error);
    // The data error for a creation that failed for lack of room, by the
    // volume that holds path.
    void report_disk_error(const std::string& path, std::uint64_t size);

    // asyn_io_handler
    void on_complete(asyn_io_operation* operation) override;

    int state() const { return _state; }
    int mode() const { return _mode; }
    const std::string& temp_path() const { return _temp_path; }
    const std::string& final_path() const { return _final_path; }
    void set_final_path(const std::string& path) { _final_path = path; }
    // The final name as it was at construction.
    const std::string& file_name() const { return _file_name; }

protected:
    // Posts the creation of a file of size bytes at path; throws
    // file_exception when it cannot start.
    virtual void post_creation(std::uint64_t size, const std::string& path);
    // Drops the creation in flight.
    virtual void cancel_creation();
    // The name of the file system of the volume that holds path ("FAT32",
    // "FAT16", ...); false when the volume cannot be examined.
    virtual bool get_volume_file_system(const std::string& path, std::string& name) const;

private:
    bool open_new();
    bool open_resume();
    bool open_finished();
    void fail(std::uint32_t code);
    temp_file_trailer own_trailer() const;
    // Claims the temporary file for this download (creating it when it is
    // not there): an exclusive lock on it that no other process's download
    // of the same file can take while this one holds it. False when another
    // holds it.
    bool claim_temp_file();
    void release_claim();

    std::string _temp_path;
    std::string _final_path;
    std::string _file_name;
    int _state = state_not_opened;
    std::uint64_t _creation_size = 0;
    emule_data_file_io* _io_ptr;
    emule_cfg_info* _cfg_info_ptr;
    emule_data_event_publisher* _event_publisher_ptr;
    int _mode;
    // The open descriptor that holds the claim; -1 when none.
    int _claim_fd = -1;
};
