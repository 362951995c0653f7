/*
 * Turns SIGINT and SIGTERM from asynchronous interruptions into values a thread collects, by
 * waiting or polling, once they are blocked.
 */
#include "host/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <ctime>

sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

const char* wait_for_stop_signal(const sigset_t& signals) {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

const char* take_stop_signal(const sigset_t& signals) {
    // A zero timeout makes sigtimedwait poll.
    const timespec now{};
    const int signal_number = sigtimedwait(&signals, nullptr, &now);
    if (signal_number < 0) return nullptr;
    return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}
