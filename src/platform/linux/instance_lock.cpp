#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "platform/common/owned_impl.h"
#include "platform/linux/posix.h"

namespace platform {

struct InstanceLock {
    posix::Fd file;
};
template struct Deleter<InstanceLock>;

InstanceLockPtr try_lock_instance(const std::string& path) {
    // O_CLOEXEC: a streamer child must not keep the lock after the tray process is gone.
    InstanceLockPtr lock(
        new InstanceLock{posix::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))});
    if (!lock->file) posix::throw_errno(path);
    while (::flock(lock->file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (posix::retry_after_eintr()) continue;
        if (errno == EWOULDBLOCK) return nullptr;
        posix::throw_errno(path);
    }
    return lock;
}

}  // namespace platform
