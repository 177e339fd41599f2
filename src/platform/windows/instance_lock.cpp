#include "platform/instance_lock.h"

#include "platform/common/owned_impl.h"
#include "platform/windows/win32.h"

namespace platform {

struct InstanceLock {
    win32::UniqueHandle file;
};

template struct Deleter<InstanceLock>;

InstanceLockPtr try_lock_instance(const std::string& path) {
    // Opened without sharing and not inheritable: a second opener fails until this process
    // ends, and a streamer child never holds it.
    HANDLE file = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return nullptr;
        win32::throw_error(error, path);
    }
    InstanceLockPtr lock(new InstanceLock);
    lock->file.reset(file);
    return lock;
}

}  // namespace platform
