#include "platform/executable.h"

#include <cstdlib>

#include "platform/windows/win32.h"

namespace platform {

const char* const EXECUTABLE_SUFFIX = ".exe";

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) win32::throw_last_error("GetModuleFileNameW");
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);  // cut short: ERROR_INSUFFICIENT_BUFFER
    }
    // Resolve links, as the Linux build does; a path that cannot be opened stays as it is.
    win32::UniqueHandle file(
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return win32::narrow(path);
    std::wstring final_path(path.size() + 64, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                          static_cast<DWORD>(final_path.size()), 0);
    if (n >= final_path.size()) {
        final_path.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                        static_cast<DWORD>(final_path.size()), 0);
    }
    if (n == 0 || n >= final_path.size()) return win32::narrow(path);
    final_path.resize(n);
    // "\\?\C:\..." is the long-path form of "C:\..."; "\\?\UNC\srv\..." of "\\srv\...".
    if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        final_path = L"\\" + final_path.substr(7);
    else if (final_path.rfind(L"\\\\?\\", 0) == 0)
        final_path = final_path.substr(4);
    return win32::narrow(final_path);
}

bool has_stderr() {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    // A GUI-subsystem process may inherit a stale handle value; only a real one counts.
    ::SetLastError(NO_ERROR);
    return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

void end_process_now(int code) {
    // ExitProcess would run the libraries' detach code, which a thread stopped while holding
    // a lock of theirs could block for ever.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    // Only a process that may not end itself gets here.
    std::abort();
}

}  // namespace platform
