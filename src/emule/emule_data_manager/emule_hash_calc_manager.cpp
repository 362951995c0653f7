#include "emule/emule_data_manager/emule_hash_calc_manager.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/assertion.h"
#include "platform/hash/hash.h"
#include "runtime/kernel_sink.h"

emule_hash_calc_manager::emule_hash_calc_manager(emule_hash_file_helper* reader, post_function post,
                                                 std::uint64_t bytes_per_turn)
    : _reader(reader), _post(std::move(post)), _bytes_per_turn(std::max<std::uint64_t>(bytes_per_turn, 1)) {
    morvane_assert(_reader);
}

emule_hash_calc_manager::~emule_hash_calc_manager() = default;

namespace {

// A posted call that runs a function.
class function_call : public delegate_call_base {
public:
    explicit function_call(std::function<void()> call) : _call(std::move(call)) {}
    void run() override { _call(); }

private:
    std::function<void()> _call;
};

// The managers waiting for the hash library's workers. The workers see one
// flag: the first of them to hash bytes after it is armed clears it and
// posts one call that wakes every manager waiting then.
class kernel_hash_progress : public emule_hash_progress {
public:
    kernel_hash_progress() { hash_set_background_progress_hook(&on_hashed); }

    bool wait(emule_hash_calc_manager* manager, std::weak_ptr<char> alive) override {
        if (kernel_thread_sink() == nullptr) return false;
        _waiting.emplace_back(manager, std::move(alive));
        armed.store(true, std::memory_order_relaxed);
        // Before the manager looks at the queued bytes again (the workers
        // fence between publishing them and looking at the flag).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }

private:
    // A worker thread.
    static void on_hashed() {
        if (!armed.load(std::memory_order_relaxed) || !armed.exchange(false)) return;
        post_to_kernel(new function_call([] { wake(); }));
    }

    // The kernel thread. A manager woken here that waits again waits for
    // the next call; one destroyed by a callback meanwhile is skipped.
    static void wake() {
        auto& self = static_cast<kernel_hash_progress&>(emule_hash_progress::kernel());
        auto waiting = std::move(self._waiting);
        self._waiting.clear();
        for (auto& [manager, alive] : waiting) {
            if (!alive.expired()) manager->on_progress();
        }
    }

    static inline std::atomic<bool> armed{false};
    std::vector<std::pair<emule_hash_calc_manager*, std::weak_ptr<char>>> _waiting;
};

}  // namespace

emule_hash_progress& emule_hash_progress::kernel() {
    static kernel_hash_progress progress;
    return progress;
}

void emule_hash_calc_manager::on_progress() {
    if (!_armed) return;
    _armed = false;
    run();
}

emule_hash_calc_manager::post_function emule_hash_calc_manager::post_through(thread_delegate_call& sink) {
    return [&sink](std::function<void()> call) {
        // A failed post hands the call back unrun, deleted: keep a copy.
        std::function<void()> fallback = call;
        if (!sink.post(new function_call(std::move(call)))) fallback();
    };
}

void emule_hash_calc_manager::add_job(const range& r, emule_hash_object* object) {
    morvane_assert(object);
    _jobs.push_back(job{r, object});
    if (_jobs.size() == 1) run();
}

bool emule_hash_calc_manager::waits_at(const range_queue& ranges) const {
    if (!_waiting || !_has_current) return false;
    range overlap;
    return ranges.get_first_intersection(range(_position, _left), overlap) && overlap.start == _position;
}

void emule_hash_calc_manager::on_read_done(const range_queue& ranges) {
    if (!waits_at(ranges)) return;
    _waiting = false;
    run();
}

void emule_hash_calc_manager::on_read_failed(const range_queue& ranges) {
    if (!waits_at(ranges)) return;
    _waiting = false;
    if (!finish_first(false)) return;
    run();
}

bool emule_hash_calc_manager::finish_first(bool done) {
    job ended = _jobs.front();
    _jobs.pop_front();
    _has_current = false;
    _position = 0;
    _left = 0;
    if (!_settling.empty()) {
        // An earlier job still waits for its object: this one ends after it.
        ended.failed = !done;
        _settling.push_back(ended);
        return true;
    }
    const std::weak_ptr<char> alive = _alive;
    if (done) {
        ended.object->on_job_done(ended.r);
    } else {
        ended.object->on_job_failed(ended.r);
    }
    return !alive.expired();
}

bool emule_hash_calc_manager::settle() {
    const std::weak_ptr<char> alive = _alive;
    while (!_settling.empty()) {
        const job ended = _settling.front();
        if (ended.object->queued_bytes(ended.r) > 0) return true;
        _settling.pop_front();
        if (ended.failed) {
            ended.object->on_job_failed(ended.r);
        } else {
            ended.object->on_job_done(ended.r);
        }
        if (alive.expired()) return false;
    }
    return true;
}

std::size_t emule_hash_calc_manager::in_flight(const emule_hash_object* object) const {
    std::size_t count = _has_current && _jobs.front().object == object ? 1 : 0;
    for (const auto& settling : _settling) count += settling.object == object ? 1 : 0;
    return count;
}

bool emule_hash_calc_manager::post_rest(const std::weak_ptr<char>& alive) {
    _step_posted = true;
    _post([alive, this] {
        if (alive.expired()) return;
        _step_posted = false;
        run();
    });
    return _step_posted;
}

void emule_hash_calc_manager::run() {
    // A hash object may add a job from inside a callback: the loop that is
    // running picks it up.
    if (_running || _step_posted || (_jobs.empty() && _settling.empty())) return;
    _running = true;
    const std::weak_ptr<char> alive = _alive;
    if (_buffer.empty()) _buffer.resize(step_bytes);
    std::uint64_t budget = _bytes_per_turn;
    // Comes back on a later turn: false when this turn ends here.
    const auto later = [&]() -> bool {
        if (post_rest(alive)) return false;
        // The call ran inside the post: this turn goes on.
        budget = _bytes_per_turn;
        return !alive.expired();
    };
    // Waits for the hash objects: with a progress source, arms its wake-up
    // and looks once more in this turn (bytes hashed just before the arming
    // show then), else the turn ends until the wake-up; without one, as
    // later.
    const auto wait_objects = [&]() -> bool {
        if (_progress != nullptr) {
            if (_armed) return false;
            if (_progress->wait(this, alive)) {
                _armed = true;
                return true;
            }
        }
        return later();
    };
    for (;;) {
        if (!settle()) return;
        if (_waiting) {
            // The running job waits for a host read (on_read_done goes on);
            // the jobs before it still end meanwhile, on later turns. A post
            // that ran at once leaves them to that read.
            if (!_settling.empty()) {
                if (_progress != nullptr && !_armed && _progress->wait(this, alive)) {
                    _armed = true;
                    continue;
                }
                if (!_armed && !post_rest(alive) && alive.expired()) return;
            }
            break;
        }
        if (_jobs.empty()) {
            if (_settling.empty()) break;
            if (!wait_objects()) {
                if (alive.expired()) return;
                break;
            }
            continue;
        }
        const job current = _jobs.front();
        if (!_has_current) {
            // Every job of the object that it can take at once has begun.
            if (!_settling.empty() && in_flight(current.object) >= current.object->max_jobs_in_flight()) {
                if (!wait_objects()) {
                    if (alive.expired()) return;
                    break;
                }
                continue;
            }
            _position = current.r.start;
            _left = current.r.length;
            _has_current = true;
        }
        if (_left == 0) {
            // Every byte of the job is handed over (or it has none): it ends
            // once its object has hashed them, after the jobs before it.
            if (_post && _settling.empty() && current.object->queued_bytes(current.r) > 0) {
                _jobs.pop_front();
                _has_current = false;
                _settling.push_back(current);
                continue;
            }
            if (!finish_first(true)) return;
            continue;
        }
        if (_post && budget == 0) {
            if (!later()) {
                if (alive.expired()) return;
                break;
            }
        }
        if (current.object->takes_held_bytes()) {
            // Bytes the reader still holds are handed over in place of a read.
            const emule_held_bytes held = _reader->take_held(_position, _left, current.r);
            if (held.length > 0) {
                // Held bytes past the job or past their slab: the reader has
                // failed.
                if (held.length > _left || !held.bytes || held.offset > held.bytes->size() ||
                    held.length > held.bytes->size() - held.offset) {
                    if (!finish_first(false)) return;
                    continue;
                }
                const std::uint64_t position = _position;
                _position += held.length;
                _left -= held.length;
                budget -= std::min(budget, held.length);
                current.object->on_held_data(current.r, position, held);
                if (alive.expired()) return;
                continue;
            }
        }
        if (_post && current.object->queued_bytes(current.r) > max_queued_bytes) {
            // The object is still hashing what it has: a later turn (or its
            // progress) goes on. (Held bytes are in memory already, so they
            // are handed over regardless: several parts then hash side by
            // side instead of each waiting for the one before to be nearly
            // hashed.)
            if (!wait_objects()) {
                if (alive.expired()) return;
                break;
            }
            continue;
        }
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(_left, step_bytes));
        std::uint8_t* target = current.object->step_buffer(current.r, _position, length);
        if (target == nullptr) target = _buffer.data();
        const std::int32_t n = _reader->read(_position, target, length);
        if (alive.expired()) return;
        // A reader that claims more than it was asked for has failed too.
        if (n < 0 || static_cast<std::uint32_t>(n) > length) {
            if (!finish_first(false)) return;
            continue;
        }
        if (n == 0) {
            _waiting = true;
            continue;
        }
        const std::uint64_t position = _position;
        _position += static_cast<std::uint32_t>(n);
        _left -= static_cast<std::uint32_t>(n);
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint32_t>(n));
        current.object->on_data(current.r, position, target, static_cast<std::uint32_t>(n));
        if (alive.expired()) return;
    }
    _running = false;
}
