// emule_hash_calc_manager: runs hash jobs over data already in a file, one
// at a time and in the order given. A job is a range and the hash object
// that wants its bytes; the manager reads the range from its start in steps
// of at most 65536 bytes through a reader and hands every step's bytes, in
// order, to the job's object, then tells the object that the job is done or
// failed.
//
// An object that takes held bytes (takes_held_bytes) is first offered, at
// each position, the written bytes that the reader still holds in memory
// (take_held): those go to on_held_data in place of a read, as many as the
// reader holds from there on in a row, and count against the turn like
// bytes read; the rest are read as above. The manager asks for held bytes
// only for such objects, so others never take them away.
//
// When the reader says the bytes are not readable yet, the manager waits
// for on_read_done (or on_read_failed) at that position. With a post
// function the manager also yields: after hashing bytes_per_turn bytes it
// posts the rest of the work to a later turn of the kernel thread, so that a
// long job never holds the event loop. Without one it works through every
// readable byte at once.
//
// A hash object may hash on other threads (queued_bytes). With a post
// function the manager never waits for those: it reads a job no more bytes
// while more than max_queued_bytes of it wait there (held bytes, in memory
// already, are handed over regardless), and ends a job only once none wait,
// trying again on later turns meanwhile. While a job's last bytes
// are still hashed elsewhere the manager goes on reading the next jobs (as
// many jobs of one object at once as it takes, max_jobs_in_flight); the jobs
// still end one by one in the order given, each once all of its bytes are
// hashed, so the results are those of running them one at a time.
//
// While it waits for its objects, the manager looks again on every later
// turn, unless it has a progress source: it then waits to be told that some
// of the queued bytes are hashed (on_progress) and posts nothing meanwhile.
//
// Kernel thread only. Hash objects and the reader are not owned; the manager
// may be destroyed from inside a hash object's callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/hash/hash.h"
#include "runtime/range.h"
#include "runtime/range_queue.h"
#include "runtime/thread_delegate_call.h"

// Written bytes that a reader still holds in memory: `length` bytes at
// `offset` of `bytes` (none when length is 0).
struct emule_held_bytes {
    hash_shared_bytes bytes;
    std::size_t offset = 0;
    std::uint64_t length = 0;
};

// Reads file bytes for the manager (implemented by its owners).
class emule_hash_file_helper {
public:
    virtual ~emule_hash_file_helper() = default;
    // Reads up to length bytes at position into buffer: the number read, 0
    // when they are not readable yet, -1 when the read failed.
    virtual std::int32_t read(std::uint64_t position, std::uint8_t* buffer, std::uint32_t length) = 0;
    // A hint that the range will be read.
    virtual void hint(const range& r) = 0;
    // The written bytes from position on (at most length of them) that the
    // reader holds in memory, in place of a read for the job: they never
    // change once handed over. None (length 0): the manager reads them.
    virtual emule_held_bytes take_held(std::uint64_t position, std::uint64_t length, const range& job) {
        (void)position;
        (void)length;
        (void)job;
        return {};
    }
};

// Wants the bytes of its jobs (implemented by the hashing components).
class emule_hash_object {
public:
    virtual ~emule_hash_object() = default;
    // The bytes of the job at position, in order, each position once.
    virtual void on_data(const range& job, std::uint64_t position, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual void on_job_done(const range& job) = 0;
    virtual void on_job_failed(const range& job) = 0;
    // Bytes of the job handed to on_data that the object still hashes on
    // other threads.
    virtual std::uint64_t queued_bytes(const range& job) const {
        (void)job;
        return 0;
    }
    // Where the manager reads the step of the job at position (length bytes)
    // before it hands them to on_data; null: the manager's own buffer.
    virtual std::uint8_t* step_buffer(const range& job, std::uint64_t position, std::uint32_t length) {
        (void)job;
        (void)position;
        (void)length;
        return nullptr;
    }
    // How many of its jobs may be between their first bytes and their end at
    // once (those past the first still hash on other threads).
    virtual std::size_t max_jobs_in_flight() const { return 1; }
    // Whether the object takes bytes the reader holds (on_held_data) in place
    // of reading them.
    virtual bool takes_held_bytes() const { return false; }
    // Held bytes of the job at position, in place of on_data; the object may
    // keep them (views of bytes.bytes).
    virtual void on_held_data(const range& job, std::uint64_t position, const emule_held_bytes& bytes) {
        (void)job;
        (void)position;
        (void)bytes;
    }
};

class emule_hash_calc_manager;

// Tells managers that hash objects have hashed more of their queued bytes.
class emule_hash_progress {
public:
    virtual ~emule_hash_progress() = default;
    // Arms a wake-up: once some queued bytes are hashed after this call,
    // calls manager->on_progress() on a later turn of the kernel thread
    // (not once alive has expired). False when it cannot: the manager then
    // looks again on later turns.
    virtual bool wait(emule_hash_calc_manager* manager, std::weak_ptr<char> alive) = 0;

    // The kernel's source: the hash library's workers post the wake-up
    // through the kernel's message sink; it cannot wait while there is none.
    static emule_hash_progress& kernel();
};

class emule_hash_calc_manager {
public:
    // The largest read of one step.
    static constexpr std::uint32_t step_bytes = 65536;
    // Bytes read and handed over in one turn before the manager yields (64
    // steps, 4 MiB: about a millisecond of reads when the hash objects hash
    // on worker threads, a few milliseconds of MD4 and SHA-1 when they hash
    // here). The next turn waits behind every event queued on the loop
    // meanwhile: with the data of eight connections arriving, turns of 1 MiB
    // fed the workers at about half the rate they hash.
    static constexpr std::uint64_t default_bytes_per_turn = 64 * std::uint64_t{step_bytes};
    // The most bytes of a job its object may still have to hash before more
    // are read for it.
    static constexpr std::uint64_t max_queued_bytes = std::uint64_t{4} << 20;

    // Runs the given call on a later turn of the kernel thread (a posted
    // call). A post function that cannot post may run the call at once,
    // inside the post: the manager then goes on in the same turn.
    using post_function = std::function<void(std::function<void()> call)>;
    // The post function of the kernel: posts through sink, which must
    // outlive the manager (its queued calls are dropped when it goes), and
    // runs the call at once when the post fails.
    static post_function post_through(thread_delegate_call& sink);

    explicit emule_hash_calc_manager(emule_hash_file_helper* reader, post_function post = {},
                                     std::uint64_t bytes_per_turn = default_bytes_per_turn);
    virtual ~emule_hash_calc_manager();

    emule_hash_calc_manager(const emule_hash_calc_manager&) = delete;
    emule_hash_calc_manager& operator=(const emule_hash_calc_manager&) = delete;

    // Waits for hash objects through source (not owned; null: none) in place
    // of looking again on every turn; used only with a post function.
    void set_progress_source(emule_hash_progress* source) { _progress = source; }
    // Some bytes queued in hash objects are hashed: goes on when it waits
    // for them.
    void on_progress();

    // Appends the job; when it is the only one, starts it.
    void add_job(const range& r, emule_hash_object* object);
    // Host reads completed: resumes a waiting job when the first of ranges
    // that overlaps its remaining bytes begins at its position.
    void on_read_done(const range_queue& ranges);
    // Host reads failed: the same test, then the running job fails and the
    // next one starts.
    void on_read_failed(const range_queue& ranges);

    std::size_t job_count() const { return _jobs.size() + _settling.size(); }
    bool idle() const { return _jobs.empty() && _settling.empty(); }
    // A job waits for a host read.
    bool waiting() const { return _waiting; }
    // The rest of the work is posted to a later turn.
    bool step_posted() const { return _step_posted; }

private:
    struct job {
        range r;
        emule_hash_object* object;
        // Read to its end (or failed) and waiting for its object.
        bool failed = false;
    };

    void run();
    // Posts the rest of the work to a later turn: true when it was posted,
    // false when the call ran inside the post and this turn goes on.
    bool post_rest(const std::weak_ptr<char>& alive);
    // Ends the first job, at once when no earlier job waits for its object,
    // else after them; false when the manager was destroyed meanwhile.
    bool finish_first(bool done);
    // Ends the settling jobs whose objects are done with them, in order;
    // false when the manager was destroyed meanwhile.
    bool settle();
    // The jobs of the object that have begun and not ended.
    std::size_t in_flight(const emule_hash_object* object) const;
    bool waits_at(const range_queue& ranges) const;

    std::deque<job> _jobs;
    // Jobs read to their end, before every job of _jobs, whose objects still
    // hash their bytes; they end in this order.
    std::deque<job> _settling;
    // The part of the first job not yet read.
    std::uint64_t _position = 0;
    std::uint64_t _left = 0;
    bool _has_current = false;
    emule_hash_file_helper* _reader;
    // The step buffer of objects that give none.
    std::vector<std::uint8_t> _buffer;
    post_function _post;
    std::uint64_t _bytes_per_turn;
    bool _running = false;
    bool _waiting = false;
    bool _step_posted = false;
    emule_hash_progress* _progress = nullptr;
    // A wake-up of _progress is armed and not yet delivered.
    bool _armed = false;
    // Expires with the manager: posted steps and running loops check it.
    std::shared_ptr<char> _alive = std::make_shared<char>(0);
};
