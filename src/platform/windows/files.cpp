#include "platform/files.h"

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "platform/common/owned_impl.h"
#include "platform/windows/win32.h"

namespace platform {

bool same_path(std::string_view a, std::string_view b) {
    if (base::is_ascii(a) && base::is_ascii(b))  // most paths: no conversion needed
        return base::ascii_lower(a) == base::ascii_lower(b);
    const std::wstring wide_a = win32::widen(a), wide_b = win32::widen(b);
    if (wide_a.size() > INT_MAX || wide_b.size() > INT_MAX) return false;
    // NTFS compares names by upper-casing each UTF-16 unit, as the ordinal comparison does.
    return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                  static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

struct AppendFile {
    win32::UniqueHandle file;
    std::string path;
};

template struct Deleter<AppendFile>;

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

namespace {

// Windows answers a replacement it refuses with "Access is denied." alone; the cause a user meets
// most, the file open in another program that did not let others delete it (an editor, a sync
// client, a scanner), has a message of its own.
DWORD replacement_refusal(const std::wstring& path, DWORD error) {
    if (error != ERROR_ACCESS_DENIED) return error;
    win32::UniqueHandle probe(
        ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.get() == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION)
        return ERROR_SHARING_VIOLATION;
    return error;
}

}  // namespace

struct WriteGuard {
    win32::UniqueHandle file;
};

template struct Deleter<WriteGuard>;

WriteGuardPtr guard_against_writers(const std::string& path) {
    win32::UniqueHandle file(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        win32::throw_last_error(path);
    }
    return WriteGuardPtr(new WriteGuard{std::move(file)});
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    const std::string tmp = save_temporary_path(path, static_cast<int>(::GetCurrentProcessId()));
    const std::wstring wide_tmp = win32::widen(tmp);
    const std::wstring wide_path = win32::widen(path);
    // A file marked read-only is left as it is, as Windows' own replacement leaves it, and said
    // so in the system's words for it.
    const DWORD attributes = ::GetFileAttributesW(wide_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        win32::throw_error(ERROR_FILE_READ_ONLY, path);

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
            win32::throw_error(replacement_refusal(wide_path, ::GetLastError()), path);
    } catch (...) {
        file.reset();
        ::DeleteFileW(wide_tmp.c_str());
        throw;
    }
}

}  // namespace platform
