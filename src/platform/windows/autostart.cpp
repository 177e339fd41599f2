// Logon auto-start on Windows: a REG_SZ value under the user's Run key. The key is opened, never
// created, and with write access even for queries, so a user who may not change it sees "off".
#include "platform/autostart.h"

#include <stdexcept>

#include "platform/windows/win32.h"

namespace platform {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* RUN_KEY_TEXT =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

win32::UniqueKey open_run_key() {
    HKEY key = nullptr;
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) win32::throw_error(static_cast<DWORD>(status), RUN_KEY_TEXT);
    return win32::UniqueKey(key);
}

}  // namespace

std::string autostart_command(const std::vector<std::string>& argv) {
    return win32::command_line(argv);
}

std::string autostart_entry_path(const std::string& name) {
    return std::string(RUN_KEY_TEXT) + "\\" + name;
}

std::optional<std::string> autostart_entry_file(const std::string&) {
    return std::nullopt;
}

bool autostart_enabled(const std::string& name) {
    try {
        const win32::UniqueKey key = open_run_key();
        const std::wstring value = win32::widen(name);
        // Any type and any data count: only the value's presence matters.
        const LSTATUS status =
            ::RegQueryValueExW(key.get(), value.c_str(), nullptr, nullptr, nullptr, nullptr);
        return status == ERROR_SUCCESS || status == ERROR_MORE_DATA;
    } catch (const std::system_error&) {
        return false;
    }
}

void enable_autostart(const std::string& name, const std::string& command) {
    const win32::UniqueKey key = open_run_key();
    const std::wstring value = win32::widen(name);
    const std::wstring data = win32::widen(command);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegSetValueExW(key.get(), value.c_str(), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS)
        win32::throw_error(static_cast<DWORD>(status), autostart_entry_path(name));
}

void disable_autostart(const std::string& name) {
    const win32::UniqueKey key = open_run_key();
    const std::wstring value = win32::widen(name);
    const LSTATUS status = ::RegDeleteValueW(key.get(), value.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        win32::throw_error(static_cast<DWORD>(status), autostart_entry_path(name));
}

}  // namespace platform
