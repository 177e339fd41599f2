// Requests to end the process from outside: Ctrl+C as a request, not an abrupt exit; the
// session's request to end held back while the program starts.
#pragma once

namespace platform {

// Makes SIGINT (Ctrl+C) set a flag instead of ending the process, and a reader that went away
// an EPIPE error instead of a signal. Main thread, before other threads start.
void catch_interrupt();

// True once an interrupt arrived after catch_interrupt(). Any thread.
bool interrupted();

// Holds the session's requests to end (SIGTERM, SIGINT, SIGHUP) back from this thread and the
// threads it starts, until create_tray takes them: one that comes while the program starts
// (its settings read and first saved, its icon made) then ends it in order instead of cutting a
// write short, and one that comes before a failed start is dropped with the process. Main
// thread, before other threads start. Nothing to hold on Windows, where such a request is a
// message to the tray's window.
void hold_termination_requests();

}  // namespace platform
