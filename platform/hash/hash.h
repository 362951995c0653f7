// MD4, MD5 and SHA-1 digests, streaming and (for MD4) one-shot.
//
// Streaming use, the same for the three:
//   md4_context ctx;                   // ready for a message, as after md4_starts
//   md4_update(&ctx, data, length);    // any number of times, any lengths
//   md4_finish(&ctx, digest);          // writes md4_digest_size bytes
//
// - xxx_starts(ctx) drops whatever the context has seen and begins a new
//   message.
// - xxx_update(ctx, data, length) adds length bytes; a length of 0 adds
//   nothing and data may then be null.
// - xxx_finish(ctx, out) writes the digest of everything added since the
//   start (16 bytes for MD4 and MD5, 20 for SHA-1) and begins a new message,
//   so the context can be used again at once.
//
// The caller owns the context (on the stack or as a member). A context holds
// live hashing state and cannot be copied or moved; hash each message in one
// context. Contexts are independent: different threads may use different
// contexts at the same time.
//
// Background mode, for long streams (md4_set_background,
// sha1_set_background): a context starts in the plain mode, where every call
// hashes on the caller's thread. Switched to the background mode, an update
// copies its bytes into the context's own queue (xxx_update_shared queues a
// view of shared bytes instead) and returns; a small
// process-wide pool of worker threads (started at the first switch, at most
// six, joined when the process exits or the library is unloaded) hashes
// each queue's bytes in order, one worker at a time per context, so several
// contexts fed at once hash in parallel. At most hash_background_queue_limit
// bytes wait in one context: an update past that waits for its worker.
// starts, finish, switching back to the plain mode and the destructor first
// wait until the context's queue is hashed, then act as in the plain mode, so
// the digests are the same in both modes. A context is still used by one
// caller thread at a time; the locking is the library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

inline constexpr std::size_t md4_digest_size = 16;
inline constexpr std::size_t md5_digest_size = 16;
inline constexpr std::size_t sha1_digest_size = 20;

// The bytes a context in the background mode holds before an update waits.
inline constexpr std::size_t hash_background_queue_limit = std::size_t{16} << 20;

struct hash_background_queue;

// Storage of one running digest; its bytes are the hash library's alone.
struct hash_context_storage {
    alignas(16) unsigned char _bytes[256];
    // The queue of the background mode; null in the plain mode.
    hash_background_queue* _background_ptr = nullptr;
};

struct md4_context : hash_context_storage {
    md4_context();
    ~md4_context();
    md4_context(const md4_context&) = delete;
    md4_context& operator=(const md4_context&) = delete;
};

struct md5_context : hash_context_storage {
    md5_context();
    ~md5_context();
    md5_context(const md5_context&) = delete;
    md5_context& operator=(const md5_context&) = delete;
};

struct sha1_context : hash_context_storage {
    sha1_context();
    ~sha1_context();
    sha1_context(const sha1_context&) = delete;
    sha1_context& operator=(const sha1_context&) = delete;
};

void md4_starts(md4_context* ctx);
void md4_update(md4_context* ctx, const void* data, std::size_t length);
void md4_finish(md4_context* ctx, std::uint8_t out[md4_digest_size]);

void md5_starts(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, std::size_t length);
void md5_finish(md5_context* ctx, std::uint8_t out[md5_digest_size]);

void sha1_starts(sha1_context* ctx);
void sha1_update(sha1_context* ctx, const void* data, std::size_t length);
void sha1_finish(sha1_context* ctx, std::uint8_t out[sha1_digest_size]);

// Switches the context to the background mode (on) or back to the plain mode
// (off, after its queue is hashed); the running message goes on either way.
void md4_set_background(md4_context* ctx, bool on);
void sha1_set_background(sha1_context* ctx, bool on);

// Bytes that several contexts hash, made once by the caller: an update of a
// context in the background mode queues a view of them instead of a copy,
// and they are freed when the caller and every context are done with them.
// They must not change once handed over.
using hash_shared_bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Adds bytes [offset, offset + length) of `bytes` (which must hold them), as
// xxx_update does; in the background mode without a copy. The views count
// towards hash_background_queue_limit as copies do.
void md4_update_shared(md4_context* ctx, const hash_shared_bytes& bytes, std::size_t offset, std::size_t length);
void sha1_update_shared(sha1_context* ctx, const hash_shared_bytes& bytes, std::size_t offset, std::size_t length);

// The bytes a context in the background mode still has to hash (at least 1
// while its worker is busy with it; 0 in the plain mode). It does not wait:
// a caller on an event loop asks it to decide whether to come back later.
std::size_t md4_background_queued(const md4_context* ctx);
std::size_t sha1_background_queued(const sha1_context* ctx);

// Called on a worker thread each time it has hashed some bytes of a context
// in the background mode, after xxx_background_queued shows it (null: none).
// It must be short and must not call into the hash library; a caller that
// waits for queued bytes arms a flag, then looks at the queued bytes again,
// and is told by the hook of what it missed.
using hash_background_progress_hook = void (*)();
void hash_set_background_progress_hook(hash_background_progress_hook hook);

// Calls run on the background workers in the order posted, the way a
// background context's bytes are hashed (one call at a time per queue, queues
// side by side), for hashing that is not one stream: a call that hashes
// several messages at once, say. Each call counts `weight` bytes in queued()
// until it has returned, and the progress hook runs after it. Without the
// worker pool (process exit) post runs the call at once. The destructor and
// wait() wait until every posted call has returned. The caller owns the
// queue; one caller thread at a time.
class hash_task_queue {
public:
    hash_task_queue();
    ~hash_task_queue();
    hash_task_queue(const hash_task_queue&) = delete;
    hash_task_queue& operator=(const hash_task_queue&) = delete;

    void post(std::size_t weight, std::function<void()> call);
    // The weight of the calls not yet returned (at least 1 while one runs).
    std::size_t queued() const;
    void wait();

private:
    hash_background_queue* _queue_ptr = nullptr;
};

// The MD4 digest of length bytes at data, in one call.
void md4(const void* data, std::size_t length, std::uint8_t out[md4_digest_size]);
