#include "platform/supervisor.h"

#include <unistd.h>

#include "platform/common/owned_impl.h"

namespace platform {

// A process whose parent ends is given to another (init or a subreaper), so the parent's id
// changes the moment it has gone, and no later process can take that id while this one is its
// child.
struct Supervisor {
    pid_t pid;
};
template struct Deleter<Supervisor>;

int own_pid() {
    return static_cast<int>(::getpid());
}

SupervisorPtr watch_supervisor(int pid) {
    return SupervisorPtr(new Supervisor{static_cast<pid_t>(pid)});
}

bool supervisor_gone(const Supervisor& supervisor) {
    return ::getppid() != supervisor.pid;
}

}  // namespace platform
