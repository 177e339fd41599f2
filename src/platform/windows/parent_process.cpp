#include "platform/parent_process.h"

#include "platform/common/owned_impl.h"
#include "platform/windows/win32.h"

namespace platform {

// The parent's process handle, signalled once it has ended; none when it was gone before
// this process could open it.
struct ParentProcess {
    win32::UniqueHandle process;
};
template struct Deleter<ParentProcess>;

namespace {

ULONGLONG creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        win32::throw_last_error("GetProcessTimes");
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

int own_pid() {
    return static_cast<int>(::GetCurrentProcessId());
}

ParentProcessPtr hold_parent_process(int pid) {
    ParentProcessPtr parent(new ParentProcess);
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   static_cast<DWORD>(pid));
    if (!process) {
        // No process has that id any more.
        if (::GetLastError() == ERROR_INVALID_PARAMETER) return parent;
        win32::throw_last_error("OpenProcess " + std::to_string(pid));
    }
    win32::UniqueHandle held(process);
    // An id is reused once its process has gone: a process younger than this one cannot be the
    // one that started it.
    if (creation_time(process) > creation_time(::GetCurrentProcess())) return parent;
    parent->process = std::move(held);
    return parent;
}

bool parent_process_gone(const ParentProcess& parent) {
    return !parent.process || ::WaitForSingleObject(parent.process.get(), 0) != WAIT_TIMEOUT;
}

}  // namespace platform
