#include "platform/shell.h"

#include <stdexcept>

#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>

namespace platform {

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

}  // namespace platform
