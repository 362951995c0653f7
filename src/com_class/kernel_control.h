// The process-wide start and stop of the kernel. The global sink, its lock
// and the run state they change live below (runtime/kernel_sink.h), so that
// the kernel's parts can post through the sink without reaching up here.
//
// - `start_kernel` starts the lifecycle object under the global lock; it
//   runs on the thread of the plug-in's initialise or on the kernel thread.
// - `stop_kernel` (the plug-in's uninitialise) stops the lifecycle object,
//   then removes the global sink, whose queued calls are cancelled: a host
//   call waiting for one of them returns. While it runs, the kernel is
//   "stopping": ensure_kernel_started refuses and start_kernel fails. A
//   stopped kernel can be started again in the same process.
// - `ensure_kernel_started` is the first step of every host call that needs
//   the kernel: it asks the kernel thread to start the kernel, or signals at
//   once when it runs (see server_list_helper).
// - `post_server_connect_once` posts the first eD2k server connection, once
//   per process, also across a stop and a restart.
#pragma once

#include <memory>

#include "runtime/kernel_sink.h"

class emule_kernel_parts;
class server_list_helper;

// The task floor's parts that the lifecycle object starts and stops, as
// start_kernel hands them to it.
emule_kernel_parts& kernel_task_parts();

// Starts the kernel when it does not run; true when it runs afterwards
// (also when it ran already); false while it is stopping.
bool start_kernel();

// Stops the kernel: the lifecycle object's stop, then the global sink is
// removed (its queued calls cancelled) and the server-list helper is
// released. Does nothing when there is nothing to stop.
void stop_kernel();

// Makes the global sink when missing; when the kernel does not run posts
// server_list_helper::start_kernel_job, which signals `helper` once the
// start is done (or dropped), else signals `helper` at once. False when
// nothing will signal: the kernel is stopping or the job could not be
// posted.
bool ensure_kernel_started(const std::shared_ptr<server_list_helper>& helper);
// The same for host calls that post without waiting: the start job signals
// no one.
bool ensure_kernel_started();

// Posts emule_interface_helper::connect_server with key 0 through the global
// sink, unless a first connection has been posted or made in this process.
void post_server_connect_once();

// Records that the first server connection has been made (the connection
// job does this itself); no later post_server_connect_once posts one.
void mark_first_connect_posted();
// Tests: the process has not posted its first connection yet (a test
// binary runs many kernel starts in one process).
void forget_first_connect_posted_for_test();
