// emule_data_manager_inner_event: the events that the components of one
// data manager exchange among themselves. Every event has an empty default
// body. Events arrive on the kernel thread, synchronously, in the order in
// which the components registered.
#pragma once

#include <cstdint>

#include "runtime/range.h"
#include "runtime/range_queue.h"

class emule_data_manager_inner_event {
public:
    virtual ~emule_data_manager_inner_event() = default;

    // A range was proven: by a part check or an AICH recovery (repaired
    // false), or by a block or part repair (repaired true).
    virtual void range_verified(const range& r, bool repaired) {
        (void)r;
        (void)repaired;
    }
    // A recovery found the range bad.
    virtual void range_corrupt(const range& r) { (void)r; }
    // A block or part repair replaced the range's bytes.
    virtual void range_repaired(const range& r) { (void)r; }
    // The host wrote these ranges to disk.
    virtual void on_disk(const range_queue& ranges) { (void)ranges; }
    // Host reads of these ranges completed.
    virtual void read_done(const range_queue& ranges) { (void)ranges; }
    // Host reads of these ranges failed.
    virtual void read_failed(const range_queue& ranges) { (void)ranges; }
    // Every part is verified and on disk.
    virtual void complete() {}
    // New bytes of the range were handed to the file.
    virtual void range_written(const range& r) { (void)r; }
    // A component met a data error (emule_data_error).
    virtual void error(std::uint32_t code) { (void)code; }
    // A hash job over the range finished.
    virtual void hash_job_done(const range& r) { (void)r; }
    // A hash job over the range was dropped.
    virtual void hash_job_failed(const range& r) { (void)r; }
};
