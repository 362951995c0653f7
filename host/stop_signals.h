// stop_signals: how the kp_host commands that keep running learn that they
// are to stop. SIGINT and SIGTERM are blocked before any thread starts, so
// every thread inherits the mask and the command takes them on its main
// thread by sigwait (or sigtimedwait); SIGPIPE is ignored.
#pragma once

#include <signal.h>

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE;
// returns the blocked set.
sigset_t block_stop_signals();

// Waits for one of the blocked `signals`; returns its name, "SIGINT" or
// "SIGTERM".
const char* wait_for_stop_signal(const sigset_t& signals);

// Takes one of the blocked `signals` if one is pending, without waiting:
// its name, or null when none is.
const char* take_stop_signal(const sigset_t& signals);
