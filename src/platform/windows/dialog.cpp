// The open-file dialog on Windows: GetOpenFileNameW, modal on the tray thread.
// <commdlg.h> needs GDI's types, which the rest of the program keeps out of <windows.h>.
#undef NOGDI
#include "platform/dialog.h"

#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <commdlg.h>

#include <cstdio>
#include <stdexcept>

namespace platform {

namespace {

// Set while choose_file() runs, so cancel_file_dialog() finds the dialog among the thread's.
thread_local bool t_dialog_open = false;

BOOL CALLBACK cancel_if_dialog(HWND window, LPARAM) {
    wchar_t class_name[16] = {};
    ::GetClassNameW(window, class_name, 16);
    if (std::wstring_view(class_name) == L"#32770")  // the dialog class
        ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
}

}  // namespace

std::optional<std::string> choose_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) {
    // "name\0pattern;pattern\0...\0\0"
    std::wstring filter_text;
    for (const FileFilter& filter : filters) {
        filter_text += win32::widen(filter.name);
        filter_text += L'\0';
        std::string joined;
        for (const std::string& pattern : dialog_patterns(filter))
            joined += (joined.empty() ? "" : ";") + pattern;
        filter_text += win32::widen(joined);
        filter_text += L'\0';
    }
    filter_text += L'\0';
    const std::wstring wide_title = win32::widen(title);
    std::wstring file(32768, L'\0');

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filters.empty() ? nullptr : filter_text.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = wide_title.c_str();
    ofn.Flags =
        OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    t_dialog_open = true;
    const BOOL chosen = ::GetOpenFileNameW(&ofn);
    t_dialog_open = false;
    if (chosen) return win32::narrow(file.c_str());
    const DWORD error = ::CommDlgExtendedError();
    if (error == 0) return std::nullopt;  // cancelled
    char text[64];
    std::snprintf(text, sizeof text, "GetOpenFileNameW failed (common dialog error 0x%04lX)",
                  static_cast<unsigned long>(error));
    throw std::runtime_error(text);
}

void cancel_file_dialog() {
    if (t_dialog_open) ::EnumThreadWindows(::GetCurrentThreadId(), cancel_if_dialog, 0);
}

std::vector<std::string> dialog_patterns(const FileFilter& filter) {
    // The Windows dialog itself matches without regard to case, and "*.*" every name.
    return filter.patterns;
}

void probe_dialog() {
    if (!::GetModuleHandleW(L"comdlg32.dll") && !::LoadLibraryW(L"comdlg32.dll"))
        throw std::runtime_error("comdlg32.dll: " + win32::error_message(::GetLastError()));
}

}  // namespace platform
