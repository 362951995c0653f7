// Knowing whether the calling thread is inside the kernel thread's work.
//
// The kernel thread is the host service's loop thread, and the kernel runs
// only inside the callbacks that the service delivers there: posted and sent
// messages, timer expiries and I/O completions. Each sink that delivers one
// opens a kernel_delivery for the duration of the call, so code reached from
// any of them, including host code that the kernel calls (event sinks,
// releases of host-held objects), can tell that it runs on the kernel
// thread. A call that would block until the kernel thread has done
// something answers a failure there instead of waiting for itself.
#pragma once

// Marks the calling thread as running a kernel delivery for the object's
// lifetime; deliveries nest (a sent message inside a timer expiry).
class kernel_delivery {
public:
    kernel_delivery();
    ~kernel_delivery();
    kernel_delivery(const kernel_delivery&) = delete;
    kernel_delivery& operator=(const kernel_delivery&) = delete;
};

// True while the calling thread runs inside a kernel delivery.
bool is_kernel_thread();
