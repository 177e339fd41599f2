#include "platform/parent_process.h"

#include <unistd.h>

#include "platform/common/owned_impl.h"

namespace platform {

// A process whose parent ends is given to another (init or a subreaper), so the parent's id
// changes the moment it has gone, and no later process can take that id while this one is its
// child.
struct ParentProcess {
    pid_t pid;
};
template struct Deleter<ParentProcess>;

int own_pid() {
    return static_cast<int>(::getpid());
}

ParentProcessPtr hold_parent_process(int pid) {
    return ParentProcessPtr(new ParentProcess{static_cast<pid_t>(pid)});
}

bool parent_process_gone(const ParentProcess& parent) {
    return ::getppid() != parent.pid;
}

}  // namespace platform
