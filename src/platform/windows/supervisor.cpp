#include "platform/supervisor.h"

#include "platform/common/owned_impl.h"
#include "platform/windows/win32.h"

namespace platform {

// The supervisor's process handle, signalled once it has ended; none when it was gone before
// this process could open it.
struct Supervisor {
    win32::UniqueHandle process;
};
template struct Deleter<Supervisor>;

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

SupervisorPtr watch_supervisor(int pid) {
    SupervisorPtr supervisor(new Supervisor);
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   static_cast<DWORD>(pid));
    if (!process) {
        // No process has that id any more.
        if (::GetLastError() == ERROR_INVALID_PARAMETER) return supervisor;
        win32::throw_last_error("OpenProcess " + std::to_string(pid));
    }
    win32::UniqueHandle held(process);
    // An id is reused once its process has gone: a process younger than this one cannot be the
    // one that started it.
    if (creation_time(process) > creation_time(::GetCurrentProcess())) return supervisor;
    supervisor->process = std::move(held);
    return supervisor;
}

bool supervisor_gone(const Supervisor& supervisor) {
    return !supervisor.process ||
           ::WaitForSingleObject(supervisor.process.get(), 0) != WAIT_TIMEOUT;
}

}  // namespace platform
