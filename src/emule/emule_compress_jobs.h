// Upload blocks compressed off the kernel thread: the kernel thread hands a
// block to the shared compress pool (platform/compress) and takes the
// result back later, on the kernel thread again.
//
// A worker that has compressed a block posts the result to the kernel's
// message sink; the posted call runs on the kernel thread, looks the job up
// and hands the result to the client that started it, unless the client
// forgot the job meanwhile (its connection closed, the block was dropped):
// the result is then freed unsent. Only the kernel thread touches the table
// of jobs, so a client is never called after it forgot its jobs, and a
// result posted after the sink is gone is cancelled and freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/compress/compress_pool.h"

class thread_delegate_call;

class emule_compress_client {
public:
    // The result of a job this client started and has not forgotten.
    virtual void on_block_compressed(std::uint64_t job, compress_result&& result) = 0;

protected:
    ~emule_compress_client() = default;
};

// Starts compressing `bytes` at `level` into at most `capacity` bytes for
// `client`: the job's id (never 0), or 0 when there is no sink to take the
// result back; the caller then compresses the block itself. A block that
// finds the pool full waits here, on the kernel thread, until the pool has
// room, and goes to it before any block started later. The jobs of one
// client compress one at a time, in the order they were started, so a
// client may start several ahead.
std::uint64_t start_compress_job(emule_compress_client* client, std::vector<std::uint8_t> bytes, int level,
                                 std::size_t capacity);

// The pool has room for blocks compressed ahead: it holds less than half the
// jobs it takes, the other half kept for the first blocks of connections,
// which would otherwise wait here until a job left the pool.
bool compress_pool_has_room_ahead();

// The blocks waiting for room in the pool now.
std::size_t deferred_compress_jobs();

// Forgets a job: its result is freed when it comes, the client not called.
void forget_compress_job(std::uint64_t job);

// The sink results are posted to instead of the kernel's (tests; null for
// the kernel's again).
void set_compress_result_sink(thread_delegate_call* sink);
