// Ctrl+C as a request to end, not an abrupt exit.
#pragma once

namespace platform {

// Makes SIGINT (Ctrl+C) set a flag instead of ending the process, and a reader that went away
// an EPIPE error instead of a signal. Main thread, before other threads start.
void catch_interrupt();

// True once an interrupt arrived after catch_interrupt(). Any thread.
bool interrupted();

}  // namespace platform
