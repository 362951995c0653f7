#include "platform/hash/hash.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

namespace {

using md4_engine = CryptoPP::Weak::MD4;
using md5_engine = CryptoPP::Weak::MD5;
using sha1_engine = CryptoPP::SHA1;

using update_function = void (*)(hash_context_storage* ctx, const unsigned char* data, std::size_t length);

// The largest run of queued bytes a worker hashes in one go.
constexpr std::size_t chunk_bytes = 256 * 1024;
// The chunks a worker hashes from one queue before it lets other queues
// have a turn.
constexpr unsigned chunks_per_turn = 4;
// The most worker threads of the pool. A download at 2 GB/s keeps about
// three busy (a part's MD4, its AICH blocks and block ids, and the next
// part's); with four, parts waited for a worker while their copies piled up
// and were dropped, to be read back.
constexpr unsigned max_workers = 6;

template <typename Engine>
void construct(hash_context_storage* ctx) {
    static_assert(sizeof(Engine) <= sizeof(ctx->_bytes), "the context storage is too small for the hash engine");
    static_assert(alignof(Engine) <= alignof(hash_context_storage), "the context storage is not aligned enough");
    new (ctx->_bytes) Engine;
}

template <typename Engine>
Engine& engine_of(hash_context_storage* ctx) {
    return *std::launder(reinterpret_cast<Engine*>(ctx->_bytes));
}

template <typename Engine>
void update_now(hash_context_storage* ctx, const unsigned char* data, std::size_t length) {
    engine_of<Engine>(ctx).Update(data, length);
}

}  // namespace

// The bytes a context in the background mode has queued. Guarded by _mutex:
// everything but ctx and update; the engine itself belongs to whoever holds
// the queue while it is scheduled (a worker) or idle (the caller).
struct hash_background_queue {
    hash_background_queue(hash_context_storage* context, update_function function)
        : _ctx_ptr(context), _update(function) {}

    hash_context_storage* const _ctx_ptr;
    const update_function _update;
    std::mutex _mutex;
    std::condition_variable _changed;
    // Waiting bytes, oldest first: copies of their own, or views of shared
    // bytes that other contexts hash too.
    struct piece {
        std::vector<unsigned char> own;
        hash_shared_bytes shared;
        const unsigned char* data = nullptr;  // of shared
        std::size_t size = 0;                 // of shared, or the weight of call
        // A call of a task queue in place of bytes.
        std::function<void()> call;
        const unsigned char* begin() const { return shared ? data : own.data(); }
        std::size_t length() const { return shared || call ? size : own.size(); }
    };
    std::deque<piece> _chunks;
    // Hashed chunks kept for reuse.
    std::vector<std::vector<unsigned char>> _spare;
    // Bytes waiting or being hashed.
    std::size_t _queued = 0;
    // In the pool's run list or on a worker; always so while _chunks holds
    // bytes.
    bool _scheduled = false;
    // What queued_of answers (_queued, at least 1 while scheduled; 0 when
    // idle), set with them under _mutex so a caller can look without the
    // lock.
    std::atomic<std::size_t> _outstanding{0};
    void publish() {
        _outstanding.store(_scheduled ? std::max<std::size_t>(_queued, 1) : 0, std::memory_order_release);
    }
};

namespace {

// Set when the pool is gone (process exit): background contexts then hash on
// the caller's thread.
std::atomic<bool> pool_closed{false};

std::atomic<hash_background_progress_hook> progress_hook{nullptr};

void wait_idle(hash_background_queue* queue) {
    std::unique_lock<std::mutex> lock(queue->_mutex);
    queue->_changed.wait(lock, [queue] { return !queue->_scheduled; });
}

// Hashes the oldest chunk of a scheduled queue; false when that was the last
// one (the queue is then idle and may be gone at once).
bool hash_one_chunk(hash_background_queue* queue) {
    hash_background_queue::piece chunk;
    {
        std::lock_guard<std::mutex> lock(queue->_mutex);
        chunk = std::move(queue->_chunks.front());
        queue->_chunks.pop_front();
    }
    const std::size_t hashed = chunk.length();
    if (chunk.call) {
        chunk.call();
        chunk.call = nullptr;
    } else {
        queue->_update(queue->_ctx_ptr, chunk.begin(), hashed);
    }
    // The last context to hash shared bytes frees them, here, off the
    // caller's thread.
    chunk.shared.reset();
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(queue->_mutex);
        queue->_queued -= hashed;
        if (queue->_spare.size() < 2 && chunk.own.capacity() != 0) {
            chunk.own.clear();
            queue->_spare.push_back(std::move(chunk.own));
        }
        more = !queue->_chunks.empty();
        if (!more) queue->_scheduled = false;
        queue->publish();
        queue->_changed.notify_all();
    }
    // After the new count is published: a waiter that armed itself before
    // this fence sees the count, or is told here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (const hash_background_progress_hook hook = progress_hook.load(std::memory_order_acquire)) hook();
    return more;
}

// The worker threads, shared by every background context. A queue in the run
// list is on no worker; a worker takes it, hashes up to chunks_per_turn
// chunks and puts it back at the end while it holds more, so queues share the
// workers fairly and each queue is on one worker at a time. A worker goes on
// with the next queue of the run list without sleeping; only a queue that
// becomes runnable wakes a sleeping worker.
class hash_pool {
public:
    static hash_pool& instance() {
        static hash_pool pool;
        return pool;
    }

    void schedule(hash_background_queue* queue) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _runnable.push_back(queue);
        }
        _wake.notify_one();
    }

    hash_pool(const hash_pool&) = delete;
    hash_pool& operator=(const hash_pool&) = delete;

private:
    hash_pool() {
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, max_workers);
        for (unsigned i = 0; i < count; ++i) _workers.emplace_back([this] { run(); });
    }

    // The workers hash what is queued, then stop.
    ~hash_pool() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (auto& worker : _workers) worker.join();
        pool_closed.store(true);
    }

    void run() {
        pthread_setname_np(pthread_self(), "kp_hash");
        hash_background_queue* queue = nullptr;
        for (;;) {
            if (queue == nullptr) {
                std::unique_lock<std::mutex> lock(_mutex);
                _wake.wait(lock, [this] { return _stopping || !_runnable.empty(); });
                if (_runnable.empty()) return;
                queue = _runnable.front();
                _runnable.pop_front();
            }
            unsigned chunks = 1;
            bool more = hash_one_chunk(queue);
            while (more && chunks < chunks_per_turn) {
                more = hash_one_chunk(queue);
                ++chunks;
            }
            // A queue hashed to its end may be gone at once.
            if (!more) {
                queue = nullptr;
                continue;
            }
            // The queue goes on here unless another one waits for a turn.
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_runnable.empty()) {
                _runnable.push_back(queue);
                queue = _runnable.front();
                _runnable.pop_front();
            }
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<hash_background_queue*> _runnable;
    bool _stopping = false;
    std::vector<std::thread> _workers;
};

// Counts n more bytes just queued (under lock, which it releases) and puts
// the queue in the run list unless it is there or on a worker already.
void counted_and_scheduled(hash_background_queue* queue, std::size_t n, std::unique_lock<std::mutex>& lock) {
    queue->_queued += n;
    const bool start = !queue->_scheduled;
    queue->_scheduled = true;
    queue->publish();
    lock.unlock();
    if (start) hash_pool::instance().schedule(queue);
}

// Queues the bytes, waiting for room past the limit: a copy, or a view of
// them when `shared` (which holds them) is given.
void enqueue(hash_background_queue* queue, const unsigned char* data, std::size_t length,
             const hash_shared_bytes* shared = nullptr) {
    while (length > 0) {
        std::unique_lock<std::mutex> lock(queue->_mutex);
        queue->_changed.wait(lock, [queue] { return queue->_queued < hash_background_queue_limit; });
        std::size_t n = std::min(length, hash_background_queue_limit - queue->_queued);
        if (shared != nullptr) {
            n = std::min(n, chunk_bytes);
            hash_background_queue::piece view;
            view.shared = *shared;
            view.data = data;
            view.size = n;
            queue->_chunks.push_back(std::move(view));
        } else {
            if (queue->_chunks.empty() || queue->_chunks.back().shared ||
                queue->_chunks.back().own.size() >= chunk_bytes) {
                hash_background_queue::piece chunk;
                if (!queue->_spare.empty()) {
                    chunk.own = std::move(queue->_spare.back());
                    queue->_spare.pop_back();
                }
                chunk.own.reserve(chunk_bytes);
                queue->_chunks.push_back(std::move(chunk));
            }
            auto& back = queue->_chunks.back().own;
            n = std::min(n, chunk_bytes - back.size());
            back.insert(back.end(), data, data + n);
        }
        counted_and_scheduled(queue, n, lock);
        data += n;
        length -= n;
    }
}

template <typename Engine>
void update_shared(hash_context_storage* ctx, const hash_shared_bytes& bytes, std::size_t offset, std::size_t length) {
    if (length == 0 || !bytes) return;
    const unsigned char* data = bytes->data() + offset;
    if (ctx->_background_ptr != nullptr && !pool_closed.load()) {
        enqueue(ctx->_background_ptr, data, length, &bytes);
        return;
    }
    if (ctx->_background_ptr != nullptr) wait_idle(ctx->_background_ptr);
    update_now<Engine>(ctx, data, length);
}

template <typename Engine>
void update(hash_context_storage* ctx, const void* data, std::size_t length) {
    if (length == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (ctx->_background_ptr != nullptr && !pool_closed.load()) {
        enqueue(ctx->_background_ptr, bytes, length);
        return;
    }
    if (ctx->_background_ptr != nullptr) wait_idle(ctx->_background_ptr);
    update_now<Engine>(ctx, bytes, length);
}

// Waits until the context's queued bytes are hashed: the engine is then the
// caller's.
void settle(hash_context_storage* ctx) {
    if (ctx->_background_ptr != nullptr) wait_idle(ctx->_background_ptr);
}

template <typename Engine>
void set_background(hash_context_storage* ctx, bool on) {
    if (on && ctx->_background_ptr == nullptr && !pool_closed.load()) {
        hash_pool::instance();
        ctx->_background_ptr = new hash_background_queue(ctx, &update_now<Engine>);
    } else if (!on && ctx->_background_ptr != nullptr) {
        wait_idle(ctx->_background_ptr);
        delete ctx->_background_ptr;
        ctx->_background_ptr = nullptr;
    }
}

std::size_t queued_of(const hash_context_storage* ctx) {
    hash_background_queue* queue = ctx->_background_ptr;
    if (queue == nullptr) return 0;
    return queue->_outstanding.load(std::memory_order_acquire);
}

template <typename Engine>
void destroy(hash_context_storage* ctx) {
    set_background<Engine>(ctx, false);
    engine_of<Engine>(ctx).~Engine();
}

}  // namespace

md4_context::md4_context() { construct<md4_engine>(this); }
md4_context::~md4_context() { destroy<md4_engine>(this); }
md5_context::md5_context() { construct<md5_engine>(this); }
md5_context::~md5_context() { destroy<md5_engine>(this); }
sha1_context::sha1_context() { construct<sha1_engine>(this); }
sha1_context::~sha1_context() { destroy<sha1_engine>(this); }

void md4_starts(md4_context* ctx) {
    settle(ctx);
    engine_of<md4_engine>(ctx).Restart();
}
void md4_update(md4_context* ctx, const void* data, std::size_t length) { update<md4_engine>(ctx, data, length); }
void md4_finish(md4_context* ctx, std::uint8_t out[md4_digest_size]) {
    settle(ctx);
    engine_of<md4_engine>(ctx).Final(out);
}
void md4_update_shared(md4_context* ctx, const hash_shared_bytes& bytes, std::size_t offset, std::size_t length) {
    update_shared<md4_engine>(ctx, bytes, offset, length);
}
void md4_set_background(md4_context* ctx, bool on) { set_background<md4_engine>(ctx, on); }
std::size_t md4_background_queued(const md4_context* ctx) { return queued_of(ctx); }

void md5_starts(md5_context* ctx) { engine_of<md5_engine>(ctx).Restart(); }
void md5_update(md5_context* ctx, const void* data, std::size_t length) { update<md5_engine>(ctx, data, length); }
void md5_finish(md5_context* ctx, std::uint8_t out[md5_digest_size]) { engine_of<md5_engine>(ctx).Final(out); }

void sha1_starts(sha1_context* ctx) {
    settle(ctx);
    engine_of<sha1_engine>(ctx).Restart();
}
void sha1_update(sha1_context* ctx, const void* data, std::size_t length) { update<sha1_engine>(ctx, data, length); }
void sha1_finish(sha1_context* ctx, std::uint8_t out[sha1_digest_size]) {
    settle(ctx);
    engine_of<sha1_engine>(ctx).Final(out);
}
void sha1_update_shared(sha1_context* ctx, const hash_shared_bytes& bytes, std::size_t offset, std::size_t length) {
    update_shared<sha1_engine>(ctx, bytes, offset, length);
}
void sha1_set_background(sha1_context* ctx, bool on) { set_background<sha1_engine>(ctx, on); }
std::size_t sha1_background_queued(const sha1_context* ctx) { return queued_of(ctx); }

hash_task_queue::hash_task_queue() {
    if (!pool_closed.load()) {
        hash_pool::instance();
        _queue_ptr = new hash_background_queue(nullptr, nullptr);
    }
}

hash_task_queue::~hash_task_queue() {
    if (_queue_ptr == nullptr) return;
    wait_idle(_queue_ptr);
    delete _queue_ptr;
}

void hash_task_queue::post(std::size_t weight, std::function<void()> call) {
    if (!call) return;
    if (_queue_ptr == nullptr || pool_closed.load()) {
        if (_queue_ptr != nullptr) wait_idle(_queue_ptr);
        call();
        return;
    }
    hash_background_queue* queue = _queue_ptr;
    std::unique_lock<std::mutex> lock(queue->_mutex);
    hash_background_queue::piece task;
    task.call = std::move(call);
    task.size = weight;
    queue->_chunks.push_back(std::move(task));
    counted_and_scheduled(queue, weight, lock);
}

std::size_t hash_task_queue::queued() const {
    return _queue_ptr == nullptr ? 0 : _queue_ptr->_outstanding.load(std::memory_order_acquire);
}

void hash_task_queue::wait() {
    if (_queue_ptr != nullptr) wait_idle(_queue_ptr);
}

void hash_set_background_progress_hook(hash_background_progress_hook hook) {
    progress_hook.store(hook, std::memory_order_release);
}

void md4(const void* data, std::size_t length, std::uint8_t out[md4_digest_size]) {
    md4_engine engine;
    if (length != 0) engine.Update(static_cast<const CryptoPP::byte*>(data), length);
    engine.Final(out);
}
