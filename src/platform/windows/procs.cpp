// Process enumeration on Windows: a Toolhelp32 snapshot for the names, QueryFullProcessImageNameW
// for the paths. A process whose path is withheld (system processes, other users') keeps its
// name with an empty path.
#include "platform/procs.h"

#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <string>

namespace platform {

namespace {

std::string image_path(DWORD pid) {
    win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(path.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
            path.resize(size);
            return win32::narrow(path);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace

bool find_process(const std::function<bool(const ProcessInfo&)>& visit) {
    win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) {
        snapshot.release();
        win32::throw_last_error("CreateToolhelp32Snapshot");
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) {
        if (::GetLastError() == ERROR_NO_MORE_FILES) return false;
        win32::throw_last_error("Process32FirstW");
    }
    do {
        const std::string name = win32::narrow(entry.szExeFile);
        const std::string path = image_path(entry.th32ProcessID);
        if (visit({name, path})) return true;
    } while (::Process32NextW(snapshot.get(), &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) win32::throw_last_error("Process32NextW");
    return false;
}

bool process_running(int pid) {
    if (pid < 1) return false;
    win32::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                              FALSE, static_cast<DWORD>(pid)));
    if (!process) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return false;  // no process has that id
        if (error == ERROR_ACCESS_DENIED) return true;       // a protected or another user's
        win32::throw_error(error, "OpenProcess " + std::to_string(pid));
    }
    // A process that has ended lives on as an object while anyone holds a handle to it.
    const DWORD state = ::WaitForSingleObject(process.get(), 0);
    if (state == WAIT_FAILED) win32::throw_last_error("WaitForSingleObject");
    return state == WAIT_TIMEOUT;
}

}  // namespace platform
