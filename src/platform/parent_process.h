// The process that started this one, watched so that this one can end when it has gone.
#pragma once

#include "platform/owned.h"

namespace platform {

// This process's id, by which a child it starts can name its parent. Any thread.
int own_pid();

struct ParentProcess;
using ParentProcessPtr = Owned<ParentProcess>;

// Holds on to the parent named by `pid`: on Linux this process's parent, on Windows a process
// started before this one. One that has already gone (or is not the one that started this
// process) is held as gone. Throws std::system_error when the system refuses to tell. Any
// thread.
ParentProcessPtr hold_parent_process(int pid);

// True once the parent has ended, however it ended. Never blocks, never throws. Any thread.
bool parent_process_gone(const ParentProcess& parent);

}  // namespace platform
