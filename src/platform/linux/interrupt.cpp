/*
 * Ctrl+C only sets a flag that interrupted() reports, and SIGPIPE is ignored so writes to a closed
 * pipe fail with an error instead of ending the process.
 */
#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>

#include "platform/linux/posix.h"

namespace platform {

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) {
    g_interrupted.store(true);
}

}  // namespace

void catch_interrupt() {
    // Without SA_RESTART, blocking calls return EINTR, which retry_after_eintr treats as the end
    // of the call.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
    return g_interrupted.load();
}

void hold_termination_requests() {
    const sigset_t held = posix::termination_signals();
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &held, nullptr))
        posix::throw_errno("pthread_sigmask", err);
}

}  // namespace platform
