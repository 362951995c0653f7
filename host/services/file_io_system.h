// host_file_io_system: the stand-in host's file I/O system (IFileIoSystem)
// over real files. The kernel registers each download's data file with its
// completion sink and then reads and writes it by file id.
//
// How it works:
// - Write copies the bytes and queues them; worker threads write them with
//   pwritev. A short write opens a run that the writes continuing it join
//   (one run per stream, up to 32 per file, so the blocks of several
//   sources each grow their own), and a run that grows up to the start of
//   another takes it in; a run goes to the workers once it holds
//   about 1 MiB, or when any other job of the file (a longer write, a sync,
//   a load) is queued behind it, or the cap below is reached. A write never
//   joins a run that a later queued write overlaps. The queued bytes are
//   capped (file_io_options::max_queued_write_bytes, 32 MiB, open runs
//   included): a write past the cap waits until the workers have written
//   enough. A run holds its bytes in pieces of 64 KiB (host/services/
//   write_run.h): it grows and takes in another without moving a byte, is
//   written with pwritev, and its pieces are reused by later runs; a run
//   handed over trims its short pieces, so the memory held stays within
//   twice the cap. The writes and loads of one file run one at a time in the order
//   they were queued, so overlapping writes land in order; the files run in
//   parallel on the workers. Every 8 MiB of writes of a file, the disk is
//   asked to start on its dirty pages (sync_file_range). A sync covers the
//   writes done before it starts; while it waits for the disk, the file's
//   later jobs run on another worker, and the next sync waits for it.
// - A written range is reported (OnWriteDone) only after fdatasync of the
//   file has returned. Syncs come from FlushFile, CloseFile, ReleaseFile and
//   sync_now, and otherwise `sync_interval_ms` (on the drivable clock) after the first
//   write since the last sync; each sync reports everything written before
//   it in one call.
// - Read answers at once, with pread on the calling thread, when the range is
//   in the file (written by a worker, durable or not, or given as written at
//   registration) or was loaded, and no write of it is still on its way.
//   Otherwise it answers 0 and queues a load behind the file's writes; the
//   load reads the range (nothing, when the writes before it have put every
//   byte of it in the file) and reports it through OnReadDone (the range is
//   readable at once from then on) or OnReadFailed.
// - Completions are posted to the loop thread (the kernel thread) and
//   delivered on a later turn, never inside a call; all that is ready is
//   delivered together, per sink: file errors first, then written, loaded
//   and failed ranges, one list each. Before each call the service checks
//   again that the file is still registered with that sink, so nothing
//   reaches a sink for an id after ReleaseFile of it has returned.
// - After a write or sync error the file takes no more writes: its queued
//   writes are dropped, OnFileError reports the Win32 code once, and
//   QueryFile answers S_FALSE.
// - Files are opened with O_RDWR | O_CLOEXEC | O_NOFOLLOW and must be
//   regular files; the service never creates a file (IAsynIoService::CreateFile
//   does, with mode 0644). Paths are used as given.
//
// Every IFileIoSystem operation is called on the loop thread. CloseFile,
// ReopenFile and ReleaseFile wait there until the file's queued jobs have
// run. Injected faults come from host_file_faults() (host/services/file_faults.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/services/asyn_io_service.h"
#include "platform/host_api/file_io_system.h"

struct file_io_options {
    // Worker threads that run the file jobs.
    unsigned workers = 2;
    // How long written bytes wait for a sync when nobody flushes.
    std::uint32_t sync_interval_ms = 1000;
    // The most bytes of writes queued or being written, over every file
    // (0: no cap): a Write that would go past it waits on the calling (loop)
    // thread until the workers have written enough, so a disk slower than
    // the network holds the peers back through TCP instead of the host's
    // memory growing. A write waits only while workers have jobs to run.
    std::uint64_t max_queued_write_bytes = std::uint64_t{32} << 20;
    // Makes what was written to `fd` durable: 0 or an errno. ::fdatasync
    // when empty; a test puts its own here to watch the order of syncs and
    // reports. Called on a worker thread.
    std::function<int(int fd)> sync_file;
};

namespace kp_host_io {
class file_io_core;
}

class host_file_io_system {
public:
    // `io` must outlive this object.
    explicit host_file_io_system(host_io_service& io, file_io_options options = {});
    // Runs the writes still queued (loads are dropped), closes every file and
    // lets go of every sink; nothing is delivered afterwards and the COM face
    // refuses every call. Not while an operation is running on another
    // thread.
    ~host_file_io_system();

    host_file_io_system(const host_file_io_system&) = delete;
    host_file_io_system& operator=(const host_file_io_system&) = delete;

    // The COM face, not referenced: AddRef it to keep it.
    IFileIoSystem* service();

    // Registered file ids.
    std::size_t registered_files() const;

    // Starts a sync of every file with writes since its last sync now, as
    // the sync interval would later: their ranges are reported as soon as
    // the disk has them. For a host that knows no more bytes are coming
    // (it fed a task a whole file). Called on the loop thread.
    void sync_now();

private:
    std::shared_ptr<kp_host_io::file_io_core> _core;
    IFileIoSystem* _service;  // the COM face; one reference held
};
