#include "host/services/file_io_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/services/file_creation.h"
#include "host/services/file_faults.h"
#include "host/services/host_com_object.h"
#include "host/services/host_timer_sink.h"
#include "host/services/range_list.h"
#include "host/services/write_run.h"
#include "platform/win32/win32_error.h"

namespace kp_host_io {
namespace {

// The longest write or read one call takes: far above the blocks the kernel
// moves (at most 184320 bytes), low enough that a wrong length cannot make
// the host copy or allocate gigabytes, and below the 2^31 that a read's
// result can count.
constexpr std::uint64_t max_transfer_length = std::uint64_t{64} << 20;
// Writes that follow each other in the file are joined while they wait, up
// to this many bytes.
constexpr std::uint64_t coalesced_write_length = std::uint64_t{1} << 20;
// The runs of one file that wait to grow (one per block a source sends in
// order: with several sources, each fetches its own blocks of a part side by
// side): a write that continues one of them joins it, and a run that grows
// up to the start of another takes it in. Past this many the oldest goes to
// the workers as it is.
constexpr std::size_t max_open_runs = 32;
// The disk is asked to start on a file's written bytes (sync_file_range)
// once this many have been written since it last was.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;
// Pieces of written runs kept for the next ones (8 MiB), so that a steady
// stream of writes reuses memory instead of mapping and faulting in fresh
// pages.
constexpr std::size_t spare_piece_count = (std::size_t{8} << 20) / write_piece_pool::piece_bytes;
// A load reads its range this many bytes at a time.
constexpr std::size_t load_chunk_length = std::size_t{1} << 20;
constexpr std::uint32_t sync_timer_id = 1;

HRESULT hresult_from_win32(std::uint32_t code) {
    if (code == ERROR_SUCCESS) return S_OK;
    return static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// True for a range of 1 byte or more inside a file of `size` bytes.
bool inside(std::uint64_t start, std::uint64_t length, std::uint64_t size) {
    return length > 0 && start <= size && length <= size - start;
}

// A path as the kernel passes it, or false when it is empty, too long or
// holds a NUL.
bool take_path(std::uint32_t length, const char* characters, std::string& path) {
    if (characters == nullptr || length == 0 || length > max_path_length) return false;
    path.assign(characters, length);
    return path.find('\0') == std::string::npos;
}

// The written ranges given at registration, cut to the file's size.
bool take_ranges(std::uint32_t count, const range_record* ranges, std::uint64_t size, range_list& out) {
    if (!is_well_formed_range_array(count, ranges)) return false;
    out.clear();
    for (std::uint32_t i = 0; i < count; ++i) out.add(ranges[i].start, ranges[i].length);
    out.cut_at(size);
    return true;
}

// Opens the existing regular file `path` for reading and writing: the
// descriptor, or -1 with the Win32 code in `error`. A symbolic link as the
// last component is refused (O_NOFOLLOW).
int open_existing(const std::string& path, std::uint32_t& error) {
    // O_NONBLOCK keeps a FIFO of that name from blocking the open; it changes
    // nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = win32_error_from_errno(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

// Reads up to `length` bytes at `offset`: the count (short only at the end
// of the file), or -1 with errno set.
std::int64_t read_all(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

// ---------------------------------------------------------------------------
// The core: the registered files, their job queues, the workers and the
// reports on their way to the loop.

class file_io_core : public std::enable_shared_from_this<file_io_core> {
public:
    file_io_core(host_io_service& io, file_io_options options);
    ~file_io_core();
    file_io_core(const file_io_core&) = delete;
    file_io_core& operator=(const file_io_core&) = delete;

    void start();
    void shutdown();
    std::size_t registered_files() const;

    HRESULT open_file(IFileIoSystemEvents* sink, std::uint64_t size, std::uint32_t path_length, const char* path,
                      std::uint32_t range_count, const range_record* ranges, std::int32_t* file_id);
    HRESULT open_created_file(IFileIoSystemEvents* sink, std::uint64_t size, std::int32_t* file_id);
    HRESULT reopen_file(std::int32_t file_id, std::uint32_t path_length, const char* path, std::uint32_t range_count,
                        const range_record* ranges);
    HRESULT close_file(std::int32_t file_id);
    HRESULT release_file(std::int32_t file_id);
    HRESULT flush_file(std::int32_t file_id);
    // With a keeper, the bytes are held instead of copied (IFileIoSharedWrite).
    HRESULT write(std::int32_t file_id, const void* data, std::uint64_t start, std::uint64_t length,
                  IUnknown* keeper = nullptr);
    HRESULT query_file(std::int32_t file_id);
    HRESULT discard_ranges(std::int32_t file_id, std::uint32_t range_count, const range_record* ranges);
    HRESULT read(std::int32_t file_id, void* buffer, std::uint64_t start, std::uint64_t length, std::int32_t* result);
    HRESULT notify_range(std::int32_t file_id, std::uint64_t start, std::uint64_t length);
    HRESULT set_file_value(std::int32_t file_id);

    void on_sync_timer();
    void sync_dirty_files();

private:
    enum class job_kind { write, load, sync };
    struct file_job {
        explicit file_job(job_kind k, std::uint64_t seq = 0, std::uint64_t from = 0, std::uint64_t count = 0)
            : kind(k), sequence(seq), start(from), length(count) {}
        job_kind kind;
        std::uint64_t sequence;  // a write's entry in `pending`
        std::uint64_t start;
        std::uint64_t length;
        write_run data;  // a write's bytes
    };

    // A write that is not yet reported: the bytes it still covers (a discard
    // takes some away), and those of them not yet in the file.
    struct pending_write {
        std::uint64_t start = 0;  // where the write began, as queued
        range_list ranges;
        range_list unwritten;
    };

    struct file_entry {
        std::int32_t id = -1;
        IFileIoSystemEvents* sink = nullptr;  // referenced while registered
        std::uint64_t size = 0;
        std::string path;  // empty while the file has no path
        int fd = -1;       // -1 while no file is open: jobs are held
        std::uint32_t error = 0;
        std::deque<file_job> jobs;
        bool scheduled = false;  // in the ready queue or running on a worker
        // A sync runs on a worker; the writes behind it go on meanwhile.
        bool syncing = false;
        bool dirty = false;  // written since the last sync was queued
        // Writes done since the last sync started, by sequence.
        std::vector<std::uint64_t> written;
        std::map<std::uint64_t, pending_write> pending;
        // The writes of `pending` whose bytes are not all in the file yet,
        // as (start as queued, sequence), and the farthest any write queued
        // reaches past its start as queued: a read checks only those that
        // may overlap it.
        std::set<std::pair<std::uint64_t, std::uint64_t>> unwritten;
        std::uint64_t longest_write = 0;
        // The last `open_runs` jobs are writes that wait to grow: no worker
        // takes them until they are full or something is queued behind them.
        std::size_t open_runs = 0;
        // Bytes written since the disk was last asked to start on them.
        std::uint64_t written_since_writeback = 0;
        // Durable or loaded: a read of these bytes is answered at once.
        range_list readable;
        range_list loading;
    };
    using entry_ptr = std::shared_ptr<file_entry>;

    enum class report_kind { file_error, write_done, read_done, read_failed };
    struct file_report {
        file_report(report_kind k, std::int32_t id, std::uint32_t error = 0) : kind(k), file_id(id), code(error) {}
        report_kind kind;
        std::int32_t file_id;
        std::uint32_t code;  // a file error's Win32 code
        range_list ranges;
    };

    struct job_result {
        std::uint32_t code = 0;  // Win32 code of a failed write or sync
        bool loaded = false;
    };

    // The bytes of the writes among `jobs`.
    static std::uint64_t write_bytes(const std::deque<file_job>& jobs);
    // Waits while the queued writes are at max_queued_write_bytes and the
    // workers have jobs to run that lower them.
    void wait_for_write_room_locked(std::unique_lock<std::mutex>& guard, std::uint64_t length);
    // The registered entry, or an empty pointer; the reference is valid
    // while the lock is held and the entry stays registered.
    const entry_ptr& find_locked(std::int32_t file_id) const;
    HRESULT register_locked(entry_ptr entry, std::int32_t* file_id);
    // Puts the entry in the ready queue when it has jobs a worker may take,
    // and wakes an idle worker for it; with `defer` it answers whether one is
    // to be woken, which the caller does after letting go of the lock (a
    // worker woken under the lock would only wait for it).
    bool schedule_locked(const entry_ptr& entry, bool defer = false);
    void queue_sync_locked(const entry_ptr& entry);
    void queue_load_locked(const entry_ptr& entry, std::uint64_t start, std::uint64_t length);
    void drop_loads_locked(file_entry& entry);
    // Syncs and closes the entry's open file once its jobs have run.
    void close_locked(std::unique_lock<std::mutex>& guard, const entry_ptr& entry);
    bool readable_now_locked(const file_entry& entry, std::uint64_t start, std::uint64_t length) const;
    void fail_locked(file_entry& entry, std::uint32_t code);
    // Appends the bytes to a queued write that ends at `start` and has room
    // (the last job, or one of the open runs, when no write behind it
    // touches those bytes); false when they need a job of their own.
    bool append_locked(file_entry& entry, const std::uint8_t* bytes, std::uint64_t start, std::uint64_t length,
                       IUnknown* keeper);
    // Adds the bytes to the run: held under keeper when there is one, else
    // copied into pieces (throws std::bad_alloc).
    void append_to(write_run& run, const std::uint8_t* bytes, std::uint64_t length, IUnknown* keeper) {
        if (keeper != nullptr) {
            run.append_kept(bytes, static_cast<std::size_t>(length), keeper);
        } else {
            run.append(_pieces, bytes, static_cast<std::size_t>(length));
        }
    }
    // Joins to the open run at `index` the open run behind it that starts
    // where it ends, when it fits and no write between them touches its
    // bytes.
    void merge_next_run_locked(file_entry& entry, std::size_t index);
    // Hands the open runs but the last `keep` to the workers; `defer` and
    // the answer as for schedule_locked.
    bool release_runs_locked(const entry_ptr& entry, std::size_t keep = 0, bool defer = false);
    void report_locked(file_report report);
    void arm_sync_timer();

    void worker_loop();
    job_result run_job(const file_job& job, int fd, const std::string& path, bool nothing_to_sync,
                       bool start_writeback);
    void finish_job_locked(file_entry& entry, const file_job& job, const job_result& result,
                           const std::vector<std::uint64_t>& synced);

    void deliver();
    void deliver_error(IFileIoSystemEvents* sink, const file_report& report);
    void deliver_list(IFileIoSystemEvents* sink, const std::vector<file_report>& reports, report_kind kind);

    host_io_service& _io;
    const file_io_options _options;
    std::atomic<bool> _shut_down{false};
    IAsynTimerEvents* _timer_sink = nullptr;

    mutable std::mutex _lock;
    std::condition_variable _work_ready;
    std::condition_variable _file_idle;
    std::map<std::int32_t, entry_ptr> _files;
    std::int32_t _next_id = 1;
    std::uint64_t _next_sequence = 1;
    std::deque<entry_ptr> _ready;
    bool _stopping = false;
    std::vector<std::thread> _workers;
    std::vector<file_report> _outbox;
    write_piece_pool _pieces{spare_piece_count};
    // The bytes of the writes queued or being written, of every file, and
    // the jobs running on workers: a write waits while the first is at the
    // cap and the workers have work that brings it down.
    std::uint64_t _queued_write_bytes = 0;
    std::size_t _running_jobs = 0;
    // Workers waiting for a job.
    std::size_t _idle_workers = 0;
    bool _delivery_posted = false;
    bool _sync_timer_set = false;
};

namespace {}  // namespace

std::uint64_t file_io_core::write_bytes(const std::deque<file_job>& jobs) {
    std::uint64_t total = 0;
    for (const file_job& job : jobs) {
        if (job.kind == job_kind::write) total += job.length;
    }
    return total;
}

void file_io_core::wait_for_write_room_locked(std::unique_lock<std::mutex>& guard, std::uint64_t length) {
    const std::uint64_t cap = _options.max_queued_write_bytes;
    if (cap == 0 || _queued_write_bytes + length <= cap) return;
    // The open runs count towards the cap: they go to the workers now, so
    // that the wait ends once they are written.
    for (auto& [id, entry] : _files) release_runs_locked(entry);
    _file_idle.wait(guard, [&] {
        return _shut_down || _queued_write_bytes + length <= cap || (_ready.empty() && _running_jobs == 0);
    });
}

file_io_core::file_io_core(host_io_service& io, file_io_options options) : _io(io), _options(std::move(options)) {}

file_io_core::~file_io_core() { shutdown(); }

void file_io_core::start() {
    _timer_sink = new host_timer_sink([weak = weak_from_this()](std::uint32_t) {
        if (auto core = weak.lock()) core->on_sync_timer();
    });
    const unsigned count = std::max(1u, _options.workers);
    for (unsigned i = 0; i < count; ++i) _workers.emplace_back([this] { worker_loop(); });
}

void file_io_core::shutdown() {
    if (_shut_down.exchange(true)) return;
    if (_timer_sink != nullptr) _io.service()->KillTimers(_timer_sink);
    {
        // The writes still queued run and are synced; loads are dropped.
        std::lock_guard guard(_lock);
        for (auto& [id, entry] : _files) {
            drop_loads_locked(*entry);
            if (entry->fd >= 0) queue_sync_locked(entry);
        }
        _stopping = true;
        _work_ready.notify_all();
    }
    for (auto& worker : _workers) worker.join();
    _workers.clear();
    std::vector<entry_ptr> files;
    {
        std::lock_guard guard(_lock);
        for (auto& [id, entry] : _files) {
            if (entry->fd >= 0) ::close(entry->fd);
            entry->fd = -1;
            files.push_back(entry);
        }
        _files.clear();
        _outbox.clear();
    }
    for (auto& entry : files) entry->sink->Release();
    if (_timer_sink != nullptr) _timer_sink->Release();
    _timer_sink = nullptr;
}

std::size_t file_io_core::registered_files() const {
    std::lock_guard guard(_lock);
    return _files.size();
}

const file_io_core::entry_ptr& file_io_core::find_locked(std::int32_t file_id) const {
    static const entry_ptr none;
    const auto found = _files.find(file_id);
    return found == _files.end() ? none : found->second;
}

HRESULT file_io_core::register_locked(entry_ptr entry, std::int32_t* file_id) {
    if (_next_id == INT32_MAX) return E_FAIL;  // ids are never reused
    entry->id = _next_id++;
    entry->sink->AddRef();
    *file_id = entry->id;
    _files.emplace(entry->id, std::move(entry));
    return S_OK;
}

// ---------------------------------------------------------------------------
// Registration

HRESULT file_io_core::open_file(IFileIoSystemEvents* sink, std::uint64_t size, std::uint32_t path_length,
                                const char* path, std::uint32_t range_count, const range_record* ranges,
                                std::int32_t* file_id) {
    if (file_id == nullptr) return E_POINTER;
    *file_id = -1;
    auto entry = std::make_shared<file_entry>();
    if (sink == nullptr || size > static_cast<std::uint64_t>(INT64_MAX)) return E_INVALIDARG;
    if (!take_path(path_length, path, entry->path)) return E_INVALIDARG;
    if (!take_ranges(range_count, ranges, size, entry->readable)) return E_INVALIDARG;
    if (_shut_down) return E_UNEXPECTED;
    std::uint32_t error = 0;
    entry->fd = open_existing(entry->path, error);
    if (entry->fd < 0) return hresult_from_win32(error);
    entry->sink = sink;
    entry->size = size;
    std::lock_guard guard(_lock);
    const HRESULT registered = register_locked(entry, file_id);
    if (FAILED(registered)) ::close(entry->fd);
    return registered;
}

HRESULT file_io_core::open_created_file(IFileIoSystemEvents* sink, std::uint64_t size, std::int32_t* file_id) {
    if (file_id == nullptr) return E_POINTER;
    *file_id = -1;
    if (sink == nullptr || size > static_cast<std::uint64_t>(INT64_MAX)) return E_INVALIDARG;
    if (_shut_down) return E_UNEXPECTED;
    auto entry = std::make_shared<file_entry>();
    entry->sink = sink;
    entry->size = size;
    std::lock_guard guard(_lock);
    return register_locked(std::move(entry), file_id);
}

HRESULT file_io_core::reopen_file(std::int32_t file_id, std::uint32_t path_length, const char* path,
                                  std::uint32_t range_count, const range_record* ranges) {
    std::string name;
    if (!take_path(path_length, path, name)) return E_INVALIDARG;
    std::unique_lock guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    const entry_ptr entry = find_locked(file_id);
    if (entry == nullptr) return E_INVALIDARG;
    range_list written;
    if (!take_ranges(range_count, ranges, entry->size, written)) return E_INVALIDARG;
    close_locked(guard, entry);
    std::uint32_t error = 0;
    const int fd = open_existing(name, error);
    if (fd < 0) {
        entry->path.clear();
        return hresult_from_win32(error);
    }
    entry->fd = fd;
    entry->path = std::move(name);
    entry->readable = std::move(written);
    release_runs_locked(entry);  // the held jobs go to the file now
    schedule_locked(entry);
    return S_OK;
}

void file_io_core::close_locked(std::unique_lock<std::mutex>& guard, const entry_ptr& entry) {
    if (entry->fd < 0) return;
    queue_sync_locked(entry);
    _file_idle.wait(guard, [&] { return !entry->scheduled && !entry->syncing && entry->jobs.empty(); });
    ::close(entry->fd);
    entry->fd = -1;
}

HRESULT file_io_core::close_file(std::int32_t file_id) {
    std::unique_lock guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    const entry_ptr entry = find_locked(file_id);
    if (entry == nullptr) return E_INVALIDARG;
    close_locked(guard, entry);
    return S_OK;
}

HRESULT file_io_core::release_file(std::int32_t file_id) {
    entry_ptr entry;
    {
        std::unique_lock guard(_lock);
        if (_shut_down) return E_UNEXPECTED;
        entry = find_locked(file_id);
        if (entry == nullptr) return E_INVALIDARG;
        drop_loads_locked(*entry);
        close_locked(guard, entry);
        _queued_write_bytes -= write_bytes(entry->jobs);
        entry->jobs.clear();  // held for a file that never got a path
        entry->open_runs = 0;
        _files.erase(file_id);
        std::erase_if(_outbox, [&](const file_report& r) { return r.file_id == file_id; });
    }
    entry->sink->Release();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Writes, syncs and discards

bool file_io_core::schedule_locked(const entry_ptr& entry, bool defer) {
    if (entry->scheduled || entry->fd < 0 || entry->jobs.size() <= entry->open_runs) return false;
    // Syncs run one after the other, so that they report in order.
    if (entry->syncing && entry->jobs.front().kind == job_kind::sync) return false;
    entry->scheduled = true;
    _ready.push_back(entry);
    if (_idle_workers == 0) return false;
    if (defer) return true;
    _work_ready.notify_one();
    return false;
}

void file_io_core::queue_sync_locked(const entry_ptr& entry) {
    entry->dirty = false;
    if (entry->error != 0) return;
    release_runs_locked(entry);
    if (entry->jobs.empty() || entry->jobs.back().kind != job_kind::sync) {
        entry->jobs.emplace_back(job_kind::sync);
    }
    schedule_locked(entry);
}

bool file_io_core::release_runs_locked(const entry_ptr& entry, std::size_t keep, bool defer) {
    if (entry->open_runs <= keep) return false;
    const std::size_t first = entry->jobs.size() - entry->open_runs;
    const std::size_t released = entry->open_runs - keep;
    // A run cut short keeps no more room than it needs while it waits.
    for (std::size_t i = first; i < first + released; ++i) entry->jobs[i].data.trim(_pieces);
    entry->open_runs = keep;
    return schedule_locked(entry, defer);
}

bool file_io_core::append_locked(file_entry& entry, const std::uint8_t* bytes, std::uint64_t start,
                                 std::uint64_t length, IUnknown* keeper) {
    // The candidates are the last job and the open runs; the writes behind
    // the one joined must not touch the bytes, which would otherwise land
    // before them instead of after.
    const std::size_t count = entry.jobs.size();
    const std::size_t candidates = std::min(count, std::max<std::size_t>(entry.open_runs, 1));
    for (std::size_t back = 0; back < candidates; ++back) {
        file_job& run = entry.jobs[count - 1 - back];
        if (run.kind != job_kind::write) return false;
        if (run.start + run.length != start) {
            if (run.start < start + length && start < run.start + run.length) return false;
            continue;
        }
        if (run.length + length > coalesced_write_length) {
            // Full: it goes to the workers, and the runs in front of it too.
            entry.open_runs = std::min(entry.open_runs, back);
            return false;
        }
        const auto found = entry.pending.find(run.sequence);
        if (found == entry.pending.end()) return false;
        try {
            append_to(run.data, bytes, length, keeper);
        } catch (const std::bad_alloc&) {
            return false;
        }
        run.length += length;
        found->second.ranges.add(start, length);
        found->second.unwritten.add(start, length);
        // The write is still keyed by where it began (a discard may have
        // left a run that starts later); the reads that look for it reach
        // back from its new end to there.
        entry.longest_write = std::max(entry.longest_write, run.start + run.length - found->second.start);
        const std::size_t index = count - 1 - back;
        merge_next_run_locked(entry, index);
        // A run with no room for another write as long goes to the workers
        // now, and the runs in front of it with it.
        if (entry.jobs[index].length + length > coalesced_write_length)
            entry.open_runs = std::min(entry.open_runs, entry.jobs.size() - 1 - index);
        return true;
    }
    return false;
}

void file_io_core::merge_next_run_locked(file_entry& entry, std::size_t index) {
    file_job& run = entry.jobs[index];
    const std::uint64_t end = run.start + run.length;
    for (std::size_t next = index + 1; next < entry.jobs.size(); ++next) {
        file_job& other = entry.jobs[next];
        if (other.start != end) continue;
        // Joined, its bytes move in front of the writes between the two:
        // none of them may touch those bytes.
        if (other.kind != job_kind::write || run.length + other.length > coalesced_write_length) return;
        for (std::size_t between = index + 1; between < next; ++between) {
            const file_job& job = entry.jobs[between];
            if (job.start < other.start + other.length && other.start < job.start + job.length) return;
        }
        const auto mine = entry.pending.find(run.sequence);
        const auto theirs = entry.pending.find(other.sequence);
        if (mine == entry.pending.end() || theirs == entry.pending.end()) return;
        try {
            run.data.append(std::move(other.data));
        } catch (const std::bad_alloc&) {
            return;
        }
        run.length += other.length;
        mine->second.ranges.add(theirs->second.ranges);
        mine->second.unwritten.add(theirs->second.unwritten);
        entry.unwritten.erase({theirs->second.start, other.sequence});
        entry.pending.erase(theirs);
        entry.longest_write = std::max(entry.longest_write, run.start + run.length - mine->second.start);
        entry.jobs.erase(entry.jobs.begin() + static_cast<std::ptrdiff_t>(next));
        --entry.open_runs;
        return;
    }
}

HRESULT file_io_core::write(std::int32_t file_id, const void* data, std::uint64_t start, std::uint64_t length,
                            IUnknown* keeper) {
    if (data == nullptr || length == 0 || length > max_transfer_length) return E_INVALIDARG;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    file_job job(job_kind::write, 0, start, length);
    bool wake = false;
    bool joined = false;
    {
        // A write that continues a queued one joins it: one system call and
        // one record for the run of packets a peer sends in order.
        std::unique_lock guard(_lock);
        wait_for_write_room_locked(guard, length);
        if (_shut_down) return E_UNEXPECTED;
        const entry_ptr& entry = find_locked(file_id);
        if (entry == nullptr || !inside(start, length, entry->size)) return E_INVALIDARG;
        if (entry->error != 0) return E_FAIL;
        joined = append_locked(*entry, bytes, start, length, keeper);
        if (joined) {
            entry->dirty = true;
            _queued_write_bytes += length;
            wake = schedule_locked(entry, true);
        }
    }
    if (wake) _work_ready.notify_one();
    if (joined) return S_OK;
    try {
        // A short write opens a run that later ones join, in pieces: with
        // several sources, each block a source starts opens such a run away
        // from the end of any earlier write.
        append_to(job.data, bytes, length, keeper);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    bool arm = false;
    {
        std::lock_guard guard(_lock);
        if (_shut_down) return E_UNEXPECTED;
        const entry_ptr& entry = find_locked(file_id);
        if (entry == nullptr || !inside(start, length, entry->size)) return E_INVALIDARG;
        if (entry->error != 0) return E_FAIL;
        job.sequence = _next_sequence++;
        pending_write& pending = entry->pending[job.sequence];
        pending.ranges.add(start, length);
        pending.start = start;
        pending.unwritten.add(start, length);
        entry->unwritten.emplace(start, job.sequence);
        entry->longest_write = std::max(entry->longest_write, length);
        entry->jobs.push_back(std::move(job));
        _queued_write_bytes += length;
        entry->dirty = true;
        // A short write waits for the next ones to join it; one as long as
        // a run goes at once.
        if (length <= coalesced_write_length / 2) ++entry->open_runs;
        wake = release_runs_locked(entry, length <= coalesced_write_length / 2 ? max_open_runs : 0, true);
        wake = schedule_locked(entry, true) || wake;
        arm = !_sync_timer_set;
        _sync_timer_set = true;
    }
    if (wake) _work_ready.notify_one();
    if (arm) arm_sync_timer();
    return S_OK;
}

void file_io_core::arm_sync_timer() {
    const std::uint32_t period = std::max<std::uint32_t>(_options.sync_interval_ms, 1);
    if (FAILED(_io.service()->SetTimer(_timer_sink, sync_timer_id, period, 0))) {
        std::lock_guard guard(_lock);
        _sync_timer_set = false;
    }
}

void file_io_core::on_sync_timer() {
    {
        std::lock_guard guard(_lock);
        _sync_timer_set = false;
    }
    sync_dirty_files();
}

void file_io_core::sync_dirty_files() {
    std::lock_guard guard(_lock);
    if (_shut_down) return;
    for (auto& [id, entry] : _files) {
        if (entry->dirty) queue_sync_locked(entry);
    }
}

HRESULT file_io_core::flush_file(std::int32_t file_id) {
    std::lock_guard guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    const entry_ptr& entry = find_locked(file_id);
    if (entry == nullptr) return E_INVALIDARG;
    queue_sync_locked(entry);
    return S_OK;
}

HRESULT file_io_core::query_file(std::int32_t file_id) {
    std::lock_guard guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    const entry_ptr& entry = find_locked(file_id);
    if (entry == nullptr) return E_INVALIDARG;
    return entry->error == 0 ? S_OK : S_FALSE;
}

HRESULT file_io_core::set_file_value(std::int32_t file_id) {
    std::lock_guard guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    return find_locked(file_id) == nullptr ? E_INVALIDARG : S_OK;
}

HRESULT file_io_core::discard_ranges(std::int32_t file_id, std::uint32_t range_count, const range_record* ranges) {
    if (!is_well_formed_range_array(range_count, ranges)) return E_INVALIDARG;
    range_list discarded;
    for (std::uint32_t i = 0; i < range_count; ++i) discarded.add(ranges[i].start, ranges[i].length);
    std::lock_guard guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    const entry_ptr entry = find_locked(file_id);
    if (entry == nullptr) return E_INVALIDARG;
    if (discarded.empty()) return S_OK;

    // Queued writes lose the discarded bytes; what is left of each stays in
    // its place in the queue, for the workers.
    release_runs_locked(entry);
    std::deque<file_job> kept;
    for (auto& job : entry->jobs) {
        if (job.kind != job_kind::write || !discarded.overlaps(job.start, job.length)) {
            kept.push_back(std::move(job));
            continue;
        }
        range_list left;
        left.add(job.start, job.length);
        left.remove(discarded);
        for (const auto& piece : left.records()) {
            file_job part(job_kind::write, job.sequence, piece.start, piece.length);
            part.data = job.data.copy(_pieces, piece.start - job.start, piece.length);
            kept.push_back(std::move(part));
        }
    }
    _queued_write_bytes -= write_bytes(entry->jobs);
    _queued_write_bytes += write_bytes(kept);
    entry->jobs.swap(kept);
    _file_idle.notify_all();
    // Neither those writes nor one being written now are reported for the
    // discarded bytes.
    for (auto it = entry->pending.begin(); it != entry->pending.end();) {
        it->second.ranges.remove(discarded);
        it->second.unwritten.remove(discarded);
        if (it->second.unwritten.empty()) entry->unwritten.erase({it->second.start, it->first});
        it = it->second.ranges.empty() ? entry->pending.erase(it) : std::next(it);
    }
    for (auto& report : _outbox) {
        if (report.file_id == file_id && report.kind == report_kind::write_done) report.ranges.remove(discarded);
    }
    entry->readable.remove(discarded);
    return S_OK;
}

void file_io_core::fail_locked(file_entry& entry, std::uint32_t code) {
    if (entry.error != 0) return;
    entry.error = code;
    _queued_write_bytes -= write_bytes(entry.jobs);
    std::erase_if(entry.jobs, [](const file_job& job) { return job.kind != job_kind::load; });
    entry.open_runs = 0;
    _file_idle.notify_all();
    entry.pending.clear();
    entry.unwritten.clear();
    entry.written.clear();
    entry.dirty = false;
    report_locked(file_report(report_kind::file_error, entry.id, code));
}

// ---------------------------------------------------------------------------
// Reads

bool file_io_core::readable_now_locked(const file_entry& entry, std::uint64_t start, std::uint64_t length) const {
    if (!entry.readable.contains(start, length)) return false;
    // Bytes that a queued write is still to put in the file are not.
    const std::uint64_t from = start > entry.longest_write ? start - entry.longest_write : 0;
    for (auto it = entry.unwritten.lower_bound({from, 0}); it != entry.unwritten.end() && it->first < start + length;
         ++it) {
        const auto found = entry.pending.find(it->second);
        if (found != entry.pending.end() && found->second.unwritten.overlaps(start, length)) return false;
    }
    return true;
}

void file_io_core::queue_load_locked(const entry_ptr& entry, std::uint64_t start, std::uint64_t length) {
    if (entry->loading.contains(start, length)) return;
    entry->loading.add(start, length);
    release_runs_locked(entry);
    entry->jobs.emplace_back(job_kind::load, 0, start, length);
    schedule_locked(entry);
}

void file_io_core::drop_loads_locked(file_entry& entry) {
    std::erase_if(entry.jobs, [](const file_job& job) { return job.kind == job_kind::load; });
    entry.loading.clear();
}

HRESULT file_io_core::read(std::int32_t file_id, void* buffer, std::uint64_t start, std::uint64_t length,
                           std::int32_t* result) {
    if (result == nullptr) return E_POINTER;
    *result = -1;
    if (buffer == nullptr || length == 0 || length > max_transfer_length) return E_INVALIDARG;
    int fd = -1;
    std::string path;
    {
        std::lock_guard guard(_lock);
        if (_shut_down) return E_UNEXPECTED;
        const entry_ptr& entry = find_locked(file_id);
        if (entry == nullptr) return E_INVALIDARG;
        if (entry->fd < 0 || !inside(start, length, entry->size)) return S_OK;
        if (!readable_now_locked(*entry, start, length)) {
            queue_load_locked(entry, start, length);
            *result = 0;
            return S_OK;
        }
        fd = entry->fd;
        path = entry->path;
    }
    // The descriptor stays open: only this thread closes it.
    if (host_file_faults().read_fails(path, start, length)) return S_OK;
    const std::int64_t count = read_all(fd, static_cast<std::uint8_t*>(buffer), length, start);
    if (count > 0) *result = static_cast<std::int32_t>(count);
    return S_OK;
}

HRESULT file_io_core::notify_range(std::int32_t file_id, std::uint64_t start, std::uint64_t length) {
    std::lock_guard guard(_lock);
    if (_shut_down) return E_UNEXPECTED;
    const entry_ptr& entry = find_locked(file_id);
    if (entry == nullptr || !inside(start, length, entry->size)) return E_INVALIDARG;
    if (entry->fd >= 0 && !readable_now_locked(*entry, start, length)) queue_load_locked(entry, start, length);
    return S_OK;
}

// ---------------------------------------------------------------------------
// The workers

void file_io_core::worker_loop() {
    std::unique_lock guard(_lock);
    for (;;) {
        if (!_stopping && _ready.empty()) {
            ++_idle_workers;
            _work_ready.wait(guard, [&] { return _stopping || !_ready.empty(); });
            --_idle_workers;
        }
        if (_ready.empty()) return;  // stopping, and every queue has run
        const entry_ptr entry = _ready.front();
        _ready.pop_front();
        // A discard or a release took the jobs meanwhile.
        if (entry->jobs.size() <= entry->open_runs) {
            entry->scheduled = false;
            _file_idle.notify_all();
            continue;
        }
        file_job job = std::move(entry->jobs.front());
        entry->jobs.pop_front();
        ++_running_jobs;
        const int fd = entry->fd;
        const std::string path = entry->path;
        std::vector<std::uint64_t> synced;
        const bool sync = job.kind == job_kind::sync;
        // The disk starts on the written bytes every few megabytes.
        bool start_writeback = false;
        if (job.kind == job_kind::write) {
            entry->written_since_writeback += job.length;
            start_writeback = entry->written_since_writeback >= writeback_step;
            if (start_writeback) entry->written_since_writeback = 0;
        }
        // Bytes this service has written are in the file already: a load of
        // them has nothing to read.
        const bool nothing_to_load = job.kind == job_kind::load && readable_now_locked(*entry, job.start, job.length);
        bool wake = false;
        if (sync) {
            // It covers the writes done before it starts; the file's later
            // jobs may run on another worker while it waits for the disk.
            synced.swap(entry->written);
            entry->syncing = true;
            entry->scheduled = false;
            wake = schedule_locked(entry, true);
        }
        guard.unlock();
        if (wake) _work_ready.notify_one();
        job_result result;
        if (nothing_to_load) {
            result.loaded = true;
        } else {
            result = run_job(job, fd, path, synced.empty(), start_writeback);
        }
        guard.lock();
        --_running_jobs;
        if (job.kind == job_kind::write) _queued_write_bytes -= job.length;
        finish_job_locked(*entry, job, result, synced);
        if (sync) {
            entry->syncing = false;
            schedule_locked(entry);
            _file_idle.notify_all();
            continue;
        }
        job.data.release(_pieces);
        entry->scheduled = false;
        // This worker takes the next job itself; another one is woken only
        // when more files than this one wait.
        schedule_locked(entry, true);
        if (_ready.size() > 1 && _idle_workers > 0) _work_ready.notify_one();
        _file_idle.notify_all();
    }
}

file_io_core::job_result file_io_core::run_job(const file_job& job, int fd, const std::string& path,
                                               bool nothing_to_sync, bool start_writeback) {
    job_result result;
    switch (job.kind) {
    case job_kind::write:
        result.code = host_file_faults().take_write_error(path, job.length);
        if (result.code == 0) result.code = win32_error_from_errno(job.data.write_to(fd, job.start));
        // The disk starts on the file's written bytes every writeback_step
        // instead of at the next sync: dirty pages stay few, so neither that
        // sync nor any other fsync on the same disk (the kernel's small
        // atomic saves) waits behind a second of downloaded data.
        if (result.code == 0 && start_writeback) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        break;
    case job_kind::sync:
        if (!nothing_to_sync) {
            const int error = _options.sync_file ? _options.sync_file(fd) : (::fdatasync(fd) == 0 ? 0 : errno);
            result.code = win32_error_from_errno(error);
        }
        break;
    case job_kind::load: {
        if (host_file_faults().read_fails(path, job.start, job.length)) break;
        std::vector<std::uint8_t> chunk(
            static_cast<std::size_t>(std::min<std::uint64_t>(job.length, load_chunk_length)));
        std::uint64_t done = 0;
        result.loaded = true;
        while (done < job.length) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(job.length - done, chunk.size()));
            const std::int64_t count = read_all(fd, chunk.data(), want, job.start + done);
            if (count < 0) result.loaded = false;
            if (count <= 0) break;  // an error, or the end of the file
            done += static_cast<std::uint64_t>(count);
        }
        break;
    }
    }
    return result;
}

void file_io_core::finish_job_locked(file_entry& entry, const file_job& job, const job_result& result,
                                     const std::vector<std::uint64_t>& synced) {
    switch (job.kind) {
    case job_kind::write: {
        if (result.code != 0) {
            fail_locked(entry, result.code);
            return;
        }
        const auto found = entry.pending.find(job.sequence);
        if (found == entry.pending.end()) return;  // discarded meanwhile
        found->second.unwritten.remove(job.start, job.length);
        // In the file now, so readable at once (less what a discard took
        // meanwhile), though only a sync makes it durable.
        entry.readable.add(found->second.ranges.slice(job.start, job.start + job.length));
        if (found->second.unwritten.empty()) entry.unwritten.erase({found->second.start, job.sequence});
        if (entry.written.empty() || entry.written.back() != job.sequence) entry.written.push_back(job.sequence);
        return;
    }
    case job_kind::sync: {
        if (result.code != 0) {
            fail_locked(entry, result.code);
            return;
        }
        file_report report(report_kind::write_done, entry.id);
        for (const std::uint64_t sequence : synced) {
            const auto found = entry.pending.find(sequence);
            if (found == entry.pending.end()) continue;
            report.ranges.add(found->second.ranges);
            entry.unwritten.erase({found->second.start, sequence});
            entry.pending.erase(found);
        }
        if (report.ranges.empty()) return;
        entry.readable.add(report.ranges);
        report_locked(std::move(report));
        return;
    }
    case job_kind::load: {
        entry.loading.remove(job.start, job.length);
        file_report report(result.loaded ? report_kind::read_done : report_kind::read_failed, entry.id);
        report.ranges.add(job.start, job.length);
        if (result.loaded) entry.readable.add(job.start, job.length);
        report_locked(std::move(report));
        return;
    }
    }
}

// ---------------------------------------------------------------------------
// Delivery on the loop

void file_io_core::report_locked(file_report report) {
    _outbox.push_back(std::move(report));
    if (_delivery_posted || _shut_down) return;
    _delivery_posted = true;
    _io.post([self = shared_from_this()] { self->deliver(); });
}

void file_io_core::deliver() {
    std::vector<file_report> reports;
    std::vector<IFileIoSystemEvents*> sinks;  // in the order of their first report
    {
        std::lock_guard guard(_lock);
        _delivery_posted = false;
        if (_shut_down) return;
        reports.swap(_outbox);
        for (const auto& report : reports) {
            const entry_ptr entry = find_locked(report.file_id);
            if (entry != nullptr && std::find(sinks.begin(), sinks.end(), entry->sink) == sinks.end()) {
                sinks.push_back(entry->sink);
            }
        }
    }
    for (IFileIoSystemEvents* sink : sinks) {
        for (const auto& report : reports) {
            if (report.kind == report_kind::file_error) deliver_error(sink, report);
        }
        deliver_list(sink, reports, report_kind::write_done);
        deliver_list(sink, reports, report_kind::read_done);
        deliver_list(sink, reports, report_kind::read_failed);
    }
}

// Each call first checks that the file is still registered with the sink: a
// call before it may have released it. The entry's reference keeps the sink
// alive until then, and only this thread releases entries.
void file_io_core::deliver_error(IFileIoSystemEvents* sink, const file_report& report) {
    {
        std::lock_guard guard(_lock);
        const entry_ptr entry = find_locked(report.file_id);
        if (_shut_down || entry == nullptr || entry->sink != sink) return;
    }
    sink->AddRef();
    sink->OnFileError(report.file_id, report.code);
    sink->Release();
}

void file_io_core::deliver_list(IFileIoSystemEvents* sink, const std::vector<file_report>& reports, report_kind kind) {
    std::map<std::int32_t, range_list> per_file;
    {
        std::lock_guard guard(_lock);
        if (_shut_down) return;
        for (const auto& report : reports) {
            if (report.kind != kind || report.ranges.empty()) continue;
            const entry_ptr entry = find_locked(report.file_id);
            if (entry != nullptr && entry->sink == sink) per_file[report.file_id].add(report.ranges);
        }
    }
    if (per_file.empty()) return;
    std::vector<std::vector<range_record>> storage;
    std::vector<file_io_ranges> entries;
    storage.reserve(per_file.size());
    for (const auto& [file_id, ranges] : per_file) {
        storage.push_back(ranges.records());
        entries.push_back(
            file_io_ranges{file_id, static_cast<std::uint32_t>(storage.back().size()), storage.back().data()});
    }
    const auto count = static_cast<std::uint32_t>(entries.size());
    sink->AddRef();
    switch (kind) {
    case report_kind::write_done:
        sink->OnWriteDone(count, entries.data());
        break;
    case report_kind::read_done:
        sink->OnReadDone(count, entries.data());
        break;
    case report_kind::read_failed:
        sink->OnReadFailed(count, entries.data());
        break;
    case report_kind::file_error:
        break;
    }
    sink->Release();
}

// ---------------------------------------------------------------------------
// The COM face

namespace {

class CFileIoSystem final : public host_com_object<IFileIoSystem_reserved_stubs, IFileIoSharedWrite> {
public:
    explicit CFileIoSystem(std::shared_ptr<file_io_core> core) : _core(std::move(core)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IFileIoSystem || iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IFileIoSystem*>(this);
            return S_OK;
        }
        if (iid == IID_IFileIoSharedWrite) {
            AddRef();
            *out = static_cast<IFileIoSharedWrite*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    // The flag bytes are passed through: the file is opened for reading and
    // writing whatever they say.
    HRESULT OpenFile(IFileIoSystemEvents* sink, std::uint64_t size, std::uint32_t path_length, const char* path,
                     std::uint32_t range_count, const range_record* ranges, std::uint8_t, std::uint8_t,
                     std::int32_t* file_id) override {
        return _core->open_file(sink, size, path_length, path, range_count, ranges, file_id);
    }
    HRESULT OpenCreatedFile(IFileIoSystemEvents* sink, std::uint64_t size, std::int32_t* file_id) override {
        return _core->open_created_file(sink, size, file_id);
    }
    HRESULT ReopenFile(std::int32_t file_id, std::uint32_t path_length, const char* path, std::uint32_t range_count,
                       const range_record* ranges, std::uint8_t, std::uint8_t) override {
        return _core->reopen_file(file_id, path_length, path, range_count, ranges);
    }
    HRESULT CloseFile(std::int32_t file_id) override { return _core->close_file(file_id); }
    HRESULT ReleaseFile(std::int32_t file_id) override { return _core->release_file(file_id); }
    HRESULT FlushFile(std::int32_t file_id) override { return _core->flush_file(file_id); }
    HRESULT Write(std::int32_t file_id, const void* data, std::uint64_t start, std::uint64_t length) override {
        return _core->write(file_id, data, start, length);
    }
    HRESULT WriteShared(std::int32_t file_id, const void* data, std::uint64_t start, std::uint64_t length,
                        IUnknown* keeper) override {
        if (keeper == nullptr) return E_INVALIDARG;
        return _core->write(file_id, data, start, length, keeper);
    }
    HRESULT QueryFile(std::int32_t file_id) override { return _core->query_file(file_id); }
    HRESULT DiscardRanges(std::int32_t file_id, std::uint32_t range_count, const range_record* ranges) override {
        return _core->discard_ranges(file_id, range_count, ranges);
    }
    HRESULT Read(std::int32_t file_id, void* buffer, std::uint64_t start, std::uint64_t length, std::uint32_t,
                 std::int32_t* result) override {
        return _core->read(file_id, buffer, start, length, result);
    }
    HRESULT NotifyRange(std::int32_t file_id, std::uint64_t start, std::uint64_t length) override {
        return _core->notify_range(file_id, start, length);
    }
    HRESULT ReadForCheck(std::int32_t file_id, void* buffer, std::uint64_t start, std::uint64_t length,
                         std::int32_t* result) override {
        return _core->read(file_id, buffer, start, length, result);
    }
    HRESULT SetFileValue1(std::int32_t file_id, std::uint32_t) override { return _core->set_file_value(file_id); }
    HRESULT SetFileValue2(std::int32_t file_id, std::uint32_t) override { return _core->set_file_value(file_id); }

private:
    ~CFileIoSystem() = default;

    std::shared_ptr<file_io_core> _core;
};

}  // namespace

}  // namespace kp_host_io

// ---------------------------------------------------------------------------
// host_file_io_system

host_file_io_system::host_file_io_system(host_io_service& io, file_io_options options)
    : _core(std::make_shared<kp_host_io::file_io_core>(io, std::move(options))) {
    _core->start();
    _service = new kp_host_io::CFileIoSystem(_core);
}

host_file_io_system::~host_file_io_system() {
    _core->shutdown();
    _service->Release();
}

IFileIoSystem* host_file_io_system::service() { return _service; }

std::size_t host_file_io_system::registered_files() const { return _core->registered_files(); }

void host_file_io_system::sync_now() { _core->sync_dirty_files(); }
