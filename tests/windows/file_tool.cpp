// file_tool: what other Windows programs do to the program's files and icon, for the fault
// tests under Wine.
//
//   file_tool hold PATH SHARE     opens PATH for reading and writing with the share mode SHARE
//                                 ("rw": read and write, no delete, as editors and sync
//                                 clients open a file; "none": exclusive), says "held", and
//                                 holds it until its standard input ends
//   file_tool delete PATH         DeleteFileW, as Explorer deletes
//   file_tool rename FROM TO      MoveFileExW without replacing, as Explorer renames
//   file_tool replace FROM TO     MoveFileExW replacing TO, as a program saving a new version
//   file_tool copy FROM TO        CopyFileW over TO, as Explorer copies a file over another
//   file_tool drop-icon DESKTOP   removes the tray icon of the program's window on that desktop,
//                                 as a crashed Explorer loses it
//   file_tool taskbar-created DESKTOP   broadcasts "TaskbarCreated" there, as a new Explorer does
//   file_tool message CODE        the system's message for the error CODE, line ends trimmed,
//                                 or "error CODE" when it has none (as the program words it)
//
// Each other command says "ok" or "error N: <the system's message>" and exits with 0 or 1; 2 is
// bad usage.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring message(DWORD code) {
    wchar_t text[512] = {};
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, text, 512, nullptr);
    std::wstring out(text, n);
    while (!out.empty() && (out.back() == L'\r' || out.back() == L'\n')) out.pop_back();
    return out.empty() ? L"error " + std::to_wstring(code) : out;
}

int report(BOOL done) {
    if (done) {
        std::printf("ok\n");
        return 0;
    }
    const DWORD code = ::GetLastError();
    std::printf("error %lu: %ls\n", code, message(code).c_str());
    return 1;
}

int hold(const wchar_t* path, const std::wstring& share) {
    const DWORD mode = share == L"rw" ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, mode, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return report(FALSE);
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    ::CloseHandle(file);
    return 0;
}

// Windows and the notification area are found on the calling thread's desktop.
bool enter_desktop(const wchar_t* name) {
    HDESK desktop = ::OpenDesktopW(name, 0, FALSE, GENERIC_ALL);
    if (desktop && ::SetThreadDesktop(desktop)) return true;
    std::printf("no desktop %ls\n", name);
    return false;
}

// The tray's hidden window is of the program's own class; the icon is its first.
int drop_icon(const wchar_t* desktop) {
    if (!enter_desktop(desktop)) return 1;
    HWND window = ::FindWindowW(L"FramewardenTray", nullptr);
    if (!window) {
        std::printf("no tray window\n");
        return 1;
    }
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    return report(::Shell_NotifyIconW(NIM_DELETE, &data));
}

int taskbar_created(const wchar_t* desktop) {
    if (!enter_desktop(desktop)) return 1;
    DWORD_PTR result = 0;
    return report(::SendMessageTimeoutW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"),
                                        0, 0, SMTO_ABORTIFHUNG, 5000, &result) != 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"hold" && argc == 4) return hold(argv[2], argv[3]);
    if (command == L"delete" && argc == 3) return report(::DeleteFileW(argv[2]));
    if (command == L"rename" && argc == 4) return report(::MoveFileExW(argv[2], argv[3], 0));
    if (command == L"replace" && argc == 4)
        return report(::MoveFileExW(argv[2], argv[3], MOVEFILE_REPLACE_EXISTING));
    if (command == L"copy" && argc == 4) return report(::CopyFileW(argv[2], argv[3], FALSE));
    if (command == L"drop-icon" && argc == 3) return drop_icon(argv[2]);
    if (command == L"message" && argc == 3) {
        std::printf("%ls\n", message(std::wcstoul(argv[2], nullptr, 10)).c_str());
        return 0;
    }
    if (command == L"taskbar-created" && argc == 3) return taskbar_created(argv[2]);
    std::fprintf(stderr,
                 "usage: file_tool hold PATH rw|none | delete PATH | rename FROM TO | "
                 "replace FROM TO | copy FROM TO | drop-icon DESKTOP | taskbar-created DESKTOP | "
                 "message CODE\n");
    return 2;
}
