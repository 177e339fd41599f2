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
//   file_tool pause-at-save TEXT PROGRAM [ARGUMENT...]
//                                 starts PROGRAM as its debugger and stops it whole when it is
//                                 about to rename a file whose path holds TEXT (MoveFileExW, as a
//                                 save renames its temporary file over the saved one); says
//                                 "paused PID" and keeps it so until its standard input ends,
//                                 then lets it go on; says "ended" and exits with 0 once PROGRAM
//                                 has ended (as by taskkill /F meanwhile), 1 when it ended before
//                                 the rename
//
// Each other command says "ok" or "error N: <the system's message>" and exits with 0 or 1; 2 is
// bad usage.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>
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

// A breakpoint (int3) on the first instruction of a function in the debugged process.
struct Breakpoint {
    HANDLE process = nullptr;
    BYTE* address = nullptr;
    BYTE original = 0;

    bool write(BYTE value) const {
        DWORD protection = 0;
        SIZE_T written = 0;
        ::VirtualProtectEx(process, address, 1, PAGE_EXECUTE_READWRITE, &protection);
        const bool done = ::WriteProcessMemory(process, address, &value, 1, &written) && written;
        ::VirtualProtectEx(process, address, 1, protection, &protection);
        ::FlushInstructionCache(process, address, 1);
        return done;
    }
    bool arm() {
        SIZE_T read = 0;
        return ::ReadProcessMemory(process, address, &original, 1, &read) && read && write(0xCC);
    }
    bool disarm() const { return write(original); }
};

// Where `function` of the system's DLLs lies in `process`: its module's base there, plus its
// offset in this process's copy of the same module (the loader's static imports are all in).
BYTE* function_in(HANDLE process, const char* module_name, const char* function) {
    const auto here =
        reinterpret_cast<BYTE*>(::GetProcAddress(::GetModuleHandleA(module_name), function));
    HMODULE own = nullptr;
    wchar_t own_name[MAX_PATH] = {};
    if (!here ||
        !::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(here), &own) ||
        !::GetModuleBaseNameW(::GetCurrentProcess(), own, own_name, MAX_PATH))
        return nullptr;
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!::EnumProcessModules(process, modules, sizeof modules, &needed)) return nullptr;
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
        wchar_t name[MAX_PATH] = {};
        if (::GetModuleBaseNameW(process, modules[i], name, MAX_PATH) &&
            ::_wcsicmp(name, own_name) == 0)
            return reinterpret_cast<BYTE*>(modules[i]) + (here - reinterpret_cast<BYTE*>(own));
    }
    return nullptr;
}

// The text at `at` in `process`, up to its end or 32,768 characters.
std::wstring text_in(HANDLE process, ULONG_PTR at) {
    std::wstring text;
    wchar_t chunk[64];
    for (SIZE_T read = 0; text.size() < 32768; at += sizeof chunk) {
        if (!::ReadProcessMemory(process, reinterpret_cast<void*>(at), chunk, sizeof chunk, &read))
            break;
        for (SIZE_T i = 0; i < read / sizeof(wchar_t); ++i) {
            if (!chunk[i]) return text;
            text += chunk[i];
        }
    }
    return text;
}

// Sets the event `ended` once standard input ends.
DWORD WINAPI read_to_end(void* ended) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    ::SetEvent(static_cast<HANDLE>(ended));
    return 0;
}

int pause_at_save(const std::wstring& text, int argc, wchar_t** argv) {
    std::wstring command_line;
    for (int i = 0; i < argc; ++i) {
        if (i) command_line += L' ';
        command_line += L'"' + std::wstring(argv[i]) + L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(argv[0], command_line.data(), nullptr, nullptr, FALSE,
                          DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &started))
        return report(FALSE);
    ::CloseHandle(started.hThread);
    Breakpoint breakpoint{started.hProcess};
    bool loaded = false;
    bool paused = false;
    HANDLE input_ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE reader = ::CreateThread(nullptr, 0, read_to_end, input_ended, 0, nullptr);
    if (reader) ::CloseHandle(reader);

    for (;;) {
        DEBUG_EVENT event{};
        if (!::WaitForDebugEvent(&event, 600000)) return report(FALSE);
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                if (event.u.CreateProcessInfo.hFile) ::CloseHandle(event.u.CreateProcessInfo.hFile);
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile) ::CloseHandle(event.u.LoadDll.hFile);
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                std::printf("ended\n");
                ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                return paused ? 0 : 1;
            case EXCEPTION_DEBUG_EVENT: {
                const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
                const auto at = static_cast<BYTE*>(record.ExceptionAddress);
                if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loaded) {
                    // The loader's own breakpoint, once the program's imports are in.
                    loaded = true;
                    breakpoint.address =
                        function_in(started.hProcess, "kernel32.dll", "MoveFileExW");
                    if (!breakpoint.address || !breakpoint.arm()) {
                        std::printf("cannot break at MoveFileExW\n");
                        ::TerminateProcess(started.hProcess, 1);
                    }
                } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && breakpoint.address &&
                           at == breakpoint.address) {
                    HANDLE thread = ::OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE,
                                                 event.dwThreadId);
                    CONTEXT context{};
                    context.ContextFlags = CONTEXT_FULL;
                    ::GetThreadContext(thread, &context);
                    const bool ours =
                        text_in(started.hProcess, context.Rcx).find(text) != std::wstring::npos;
                    if (ours) {
                        paused = true;
                        std::printf("paused %lu\n", started.dwProcessId);
                        ::WaitForSingleObject(input_ended, 600000);
                    }
                    // On from the function's own first instruction; the breakpoint is set again
                    // after it, unless the save has been seen.
                    breakpoint.disarm();
                    context.Rip = reinterpret_cast<DWORD64>(breakpoint.address);
                    if (!ours) context.EFlags |= 0x100;
                    ::SetThreadContext(thread, &context);
                    ::CloseHandle(thread);
                } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && breakpoint.address &&
                           !paused) {
                    breakpoint.arm();
                } else {
                    status = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            }
            default:
                break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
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
    if (command == L"pause-at-save" && argc >= 4) return pause_at_save(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr,
                 "usage: file_tool hold PATH rw|none | delete PATH | rename FROM TO | "
                 "replace FROM TO | copy FROM TO | drop-icon DESKTOP | taskbar-created DESKTOP | "
                 "message CODE | pause-at-save TEXT PROGRAM [ARGUMENT...]\n");
    return 2;
}
