#include "platform/system.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>

namespace platform {

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted.store(true);
    return TRUE;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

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

bool same_path(std::string_view a, std::string_view b) {
    const auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
    };
    if (ascii(a) && ascii(b)) {  // most paths: no conversion needed
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return (x >= 'a' && x <= 'z' ? x - 32 : x) ==
                          (y >= 'a' && y <= 'z' ? y - 32 : y);
               });
    }
    const std::wstring wide_a = win32::widen(a), wide_b = win32::widen(b);
    if (wide_a.size() > INT_MAX || wide_b.size() > INT_MAX) return false;
    // NTFS compares names by upper-casing each UTF-16 unit, as the ordinal comparison does.
    return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                  static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

bool has_stderr() {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    // A GUI-subsystem process may inherit a stale handle value; only a real one counts.
    ::SetLastError(NO_ERROR);
    return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

struct AppendFile {
    win32::UniqueHandle file;
    std::string path;
};

void AppendFileDeleter::operator()(AppendFile* file) const noexcept {
    delete file;
}

AppendFilePtr open_for_append(const std::string& path) {
    // Append-only access makes every WriteFile land at the end as a whole, whoever else writes;
    // full sharing lets the other process append and a user delete or rotate the file.
    win32::UniqueHandle file(::CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) win32::throw_last_error(path);
    return AppendFilePtr(new AppendFile{std::move(file), path});
}

void append(AppendFile& file, std::string_view bytes) {
    DWORD written = 0;
    if (!::WriteFile(file.file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr))
        win32::throw_last_error(file.path);
    if (written != bytes.size()) win32::throw_error(ERROR_HANDLE_DISK_FULL, file.path);
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    const std::string tmp = path + ".tmp" + std::to_string(::GetCurrentProcessId());
    const std::wstring wide_tmp = win32::widen(tmp);
    const std::wstring wide_path = win32::widen(path);

    win32::UniqueHandle file(::CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        win32::throw_last_error(tmp);
    }
    try {
        for (size_t done = 0; done < bytes.size();) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
                win32::throw_last_error(tmp);
            done += written;
        }
        if (!::FlushFileBuffers(file.get())) win32::throw_last_error(tmp);
        if (!::CloseHandle(file.release())) win32::throw_last_error(tmp);
        if (!::MoveFileExW(wide_tmp.c_str(), wide_path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            win32::throw_last_error(path);
    } catch (...) {
        file.reset();
        ::DeleteFileW(wide_tmp.c_str());
        throw;
    }
}

std::string utf8_lower(std::string_view text) {
    if (text.empty()) return {};
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0) <= 0)
        return ascii_lower(text);
    const std::wstring wide = win32::widen(text);
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                  static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return ascii_lower(text);
    std::wstring lowered(static_cast<size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                    static_cast<int>(wide.size()), lowered.data(), n, nullptr, nullptr, 0);
    return win32::narrow(lowered);
}

void catch_interrupt() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted() {
    return g_interrupted.load();
}

void end_process_now(int code) {
    // ExitProcess would run the libraries' detach code, which a thread stopped while holding
    // a lock of theirs could block for ever.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    // Only a process that may not end itself gets here.
    std::abort();
}

void open_folder(const std::string& path) {
    const std::wstring wide = win32::widen(path);
    // The default verb of the folder: Explorer, or whatever the user set up for folders.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return;
    const DWORD error = ::GetLastError();
    throw std::runtime_error(
        path + ": " +
        win32::error_message(error != ERROR_SUCCESS ? error : static_cast<DWORD>(result)));
}

struct InstanceLock {
    win32::UniqueHandle file;
};

void InstanceLockDeleter::operator()(InstanceLock* lock) const noexcept {
    delete lock;
}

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

CameraDrivers camera_drivers() {
    return CameraDrivers::unitycapture_or_obs;
}

}  // namespace platform
