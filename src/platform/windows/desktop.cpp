// Visible top-level windows on Windows: EnumWindows, IsWindowVisible, GetWindowTextW.
#include "platform/desktop.h"

#include "platform/windows/win32.h"

namespace platform {

namespace {

BOOL CALLBACK collect_title(HWND window, LPARAM param) {
    auto& titles = *reinterpret_cast<std::vector<std::string>*>(param);
    if (!::IsWindowVisible(window)) return TRUE;
    const int length = ::GetWindowTextLengthW(window);
    if (length <= 0) return TRUE;
    std::wstring title(static_cast<size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, title.data(), length + 1);
    if (got <= 0) return TRUE;  // gone, or retitled to nothing, meanwhile
    title.resize(static_cast<size_t>(got));
    titles.push_back(win32::narrow(title));
    return TRUE;
}

}  // namespace

std::vector<std::string> visible_window_titles() {
    std::vector<std::string> titles;
    ::SetLastError(ERROR_SUCCESS);
    if (!::EnumWindows(collect_title, reinterpret_cast<LPARAM>(&titles))) {
        // Failing at once means no desktop to ask; failing part-way is an error.
        const DWORD error = ::GetLastError();
        if (titles.empty()) return {};
        win32::throw_error(error, "EnumWindows");
    }
    return titles;
}

}  // namespace platform
