// The process that supervises this one, watched so that this one can end when it has gone.
#pragma once

#include "platform/owned.h"

namespace platform {

// This process's id, by which a child it starts can name its supervisor. Any thread.
int own_pid();

struct Supervisor;
using SupervisorPtr = Owned<Supervisor>;

// Holds on to the supervisor named by `pid`: on Linux this process's parent, on Windows a
// process started before this one. One that has already gone (or is not the one that started
// this process) is held as gone. Throws std::system_error when the system refuses to tell.
// Any thread.
SupervisorPtr watch_supervisor(int pid);

// True once the supervisor has ended, however it ended. Never blocks, never throws. Any thread.
bool supervisor_gone(const Supervisor& supervisor);

}  // namespace platform
