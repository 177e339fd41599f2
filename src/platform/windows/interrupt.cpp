/*
 * Ctrl+C and Ctrl+Break set a flag that interrupted() reads; catch_interrupt() must run first to
 * install the handler.
 */
#include "platform/interrupt.h"

#include <atomic>

#include "platform/windows/win32.h"

namespace platform {

namespace {

// Atomic because the system calls the console handler on a thread of its own.
std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
    // FALSE hands other events, such as closing the console, on to the next handler.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted.store(true);
    return TRUE;
}

}  // namespace

void catch_interrupt() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted() {
    return g_interrupted.load();
}

void hold_termination_requests() {}

}  // namespace platform
