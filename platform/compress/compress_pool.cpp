/*
 * Moves submitted blocks through a waiting deque to worker threads, which run zlib on them and
 * pass the outcome to the job's callback. One mutex guards the queue, the running and cancelled
 * lists and the held count, while compression and callbacks run outside it. A job keeps its place
 * in the held count until its callback returns, so slow callbacks also use up capacity. Its strand
 * stays taken equally long, which keeps callbacks of one strand in submission order.
 */
#include "platform/compress/compress_pool.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>

namespace {

compress_result compress_block(std::vector<std::uint8_t>&& bytes, int level, std::size_t capacity) {
    compress_result result;
    // compress2 never needs more than compressBound: a smaller room gives the
    // same bytes as `capacity` would, and is not cleared beyond what is used.
    const std::size_t room = std::min<std::size_t>(capacity, compressBound(static_cast<uLong>(bytes.size())));
    result.compressed.resize(room);
    // In and out value: compress2 reads the room available here and overwrites it with the size
    // written, which the later resize trims to.
    uLongf length = static_cast<uLongf>(room);
    result.ok =
        compress2(result.compressed.data(), &length, bytes.data(), static_cast<uLong>(bytes.size()), level) == Z_OK;
    result.compressed.resize(result.ok ? length : 0);
    result.input = std::move(bytes);
    return result;
}

// Removes one match only, so with a repeated id the other entry stays.
bool erase_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
    auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end()) return false;
    ids.erase(at);
    return true;
}

}  // namespace

// The threads start inside the constructor and use the other members at once; _workers is declared
// last, so those are already initialised.
compress_pool::compress_pool(unsigned workers, std::size_t max_jobs) : _max_jobs(max_jobs) {
    workers = std::max(workers, 1u);
    for (unsigned i = 0; i < workers; ++i) _workers.emplace_back([this] { run(); });
}

compress_pool::~compress_pool() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (auto& worker : _workers) worker.join();
}

compress_pool& compress_pool::shared() {
    static compress_pool pool(std::clamp(std::thread::hardware_concurrency(), 1u, compress_pool_max_workers),
                              compress_pool_max_jobs);
    return pool;
}

bool compress_pool::submit(std::uint64_t job, std::uint64_t strand, std::vector<std::uint8_t>&& bytes, int level,
                           std::size_t capacity, compress_done done) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping) return false;
        if (_held >= _max_jobs) {
            // Remembered so that the next job to leave triggers the room callback. With a limit of
            // 64, several refusals in a row still give one call.
            _refused = true;
            return false;
        }
        ++_held;
        _waiting.push_back(job_entry{job, strand, std::move(bytes), level, capacity, std::move(done)});
    }
    _wake.notify_one();
    return true;
}

void compress_pool::cancel(std::uint64_t job) {
    // Filled under the lock but called after it is released, so the callback does not run with the
    // mutex held.
    std::function<void()> room;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto at = std::find_if(_waiting.begin(), _waiting.end(), [job](const job_entry& e) { return e.id == job; });
        if (at != _waiting.end()) {
            _waiting.erase(at);
            room = release_one();
        } else if (std::find(_running.begin(), _running.end(), job) != _running.end()) {
            // Only a job still listed as running is marked. Once its done call is due the id has
            // left _running, so a late cancel leaves no stale mark behind.
            _cancelled.push_back(job);
        }
    }
    if (room) room();
}

void compress_pool::set_room_callback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(_mutex);
    _room = std::move(callback);
}

std::function<void()> compress_pool::release_one() {
    --_held;
    if (!_refused) return nullptr;
    _refused = false;
    return _room;
}

std::size_t compress_pool::jobs() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _held;
}

// Scans from the front: with strand 1 on a worker and strands 1, 1, 2 waiting, it picks the third
// entry.
std::deque<compress_pool::job_entry>::iterator compress_pool::next_runnable() {
    return std::find_if(_waiting.begin(), _waiting.end(), [this](const job_entry& e) {
        return std::find(_running_strands.begin(), _running_strands.end(), e.strand) == _running_strands.end();
    });
}

void compress_pool::run() {
    pthread_setname_np(pthread_self(), "kp_compress");
    for (;;) {
        job_entry entry;
        bool more = false;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            auto next = _waiting.end();
            _wake.wait(lock, [&] {
                next = next_runnable();
                return next != _waiting.end() || (_stopping && _waiting.empty());
            });
            // The wait ends without a job only when stopping with an empty queue. Otherwise the
            // iterator is still valid, as the lock has been held since it was found.
            if (next == _waiting.end()) return;
            entry = std::move(*next);
            _waiting.erase(next);
            _running.push_back(entry.id);
            _running_strands.push_back(entry.strand);
            // A job left runnable (its strand freed by this worker's last job,
            // while the others slept) wakes another worker.
            more = next_runnable() != _waiting.end();
        }
        if (more) _wake.notify_one();
        compress_result result = compress_block(std::move(entry.bytes), entry.level, entry.capacity);
        bool cancelled;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Both ids go in one locked step, which settles whether done is called.
            erase_id(_running, entry.id);
            cancelled = erase_id(_cancelled, entry.id);
        }
        if (!cancelled && entry.done) entry.done(entry.id, std::move(result));
        // Destroys what the callback captured before the job stops counting as held.
        entry.done = nullptr;
        bool last_at_stop;
        std::function<void()> room;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            room = release_one();
            // The strand's next job, held back while this one ran, is taken
            // by this worker on its next round.
            erase_id(_running_strands, entry.strand);
            last_at_stop = _stopping && _waiting.empty();
        }
        // Workers that found only held-back jobs sleep; at the stop they must
        // see the queue empty.
        if (last_at_stop) _wake.notify_all();
        if (room) room();
    }
}
