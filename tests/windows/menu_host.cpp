// Framewarden.exe's default mode with an observer: a thread that reports every pop-up menu the
// process shows, read back from the menu window as Windows holds it (MN_GETHMENU, then each
// entry's text, state and place on the screen). The desktop tests drive the icon with the mouse
// and read the menus here.
//
//   fw_menu_host.exe [Framewarden's options]   with FW_MENU_REPORT naming the report file
//
// Copied into the application folder as Framewarden.exe, with FW_FROZEN_STREAMER set, it is also
// a streamer that never sees its stop flag: started with --streamer it only sleeps a minute.
//
// The report gets one JSON line per menu shown:
//   {"menu": [{"text": "...", "grey": false, "checked": false, "separator": false,
//              "radio": false, "submenu": false, "rect": [left, top, right, bottom]}, ...]}
// (a submenu that opens is a menu of its own, reported as it comes up).
// and {"exit": status} once the program has returned.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/modes.h"
#include "app/sound_link.h"
#include "app/streamer_link.h"
#include "platform/windows/win32.h"

namespace win32 = platform::win32;

namespace {

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Report {
    std::FILE* file = nullptr;
    void line(const std::string& text) {
        if (!file) return;
        std::fputs((text + "\n").c_str(), file);
        std::fflush(file);
    }
};

// The visible pop-up menu window of this process, if one is up.
HWND find_menu_window() {
    struct Search {
        DWORD pid;
        HWND found;
    } search{::GetCurrentProcessId(), nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            wchar_t name[16] = {};
            ::GetClassNameW(window, name, 16);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(window, &pid);
            if (pid == s.pid && std::wstring_view(name) == L"#32768" && ::IsWindowVisible(window)) {
                s.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string describe_menu(HWND window) {
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutW(window, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) ||
        !result)
        return {};
    const auto menu = reinterpret_cast<HMENU>(result);
    std::string out = "{\"menu\": [";
    const int count = ::GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[512] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), text, 512, MF_BYPOSITION);
        const UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_SUBMENU;
        ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        // A submenu's entry holds the submenu's count in the high byte.
        const UINT flags = info.hSubMenu ? state & 0xFF : state;
        RECT rect{};
        ::GetMenuItemRect(window, menu, static_cast<UINT>(i), &rect);
        char place[96];
        std::snprintf(place, sizeof place, "[%ld, %ld, %ld, %ld]", rect.left, rect.top, rect.right,
                      rect.bottom);
        if (i > 0) out += ", ";
        out += "{\"text\": " + json_text(win32::narrow(text)) +
               ", \"grey\": " + (flags & MF_GRAYED ? "true" : "false") +
               ", \"checked\": " + (flags & MF_CHECKED ? "true" : "false") +
               ", \"separator\": " + (flags & MF_SEPARATOR ? "true" : "false") +
               ", \"radio\": " + (info.fType & MFT_RADIOCHECK ? "true" : "false") +
               ", \"submenu\": " + (info.hSubMenu ? "true" : "false") + ", \"rect\": " + place +
               "}";
    }
    return out + "]}";
}

// Reports each menu once when it comes up, until told to stop.
void observe(Report& report, const std::atomic<bool>& stop) {
    HWND shown = nullptr;
    while (!stop) {
        HWND window = find_menu_window();
        if (window && window != shown) {
            // Let the menu settle: it is laid out as it is shown.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string menu = describe_menu(window);
            if (!menu.empty()) {
                report.line(menu);
                shown = window;
            }
        } else if (!window) {
            shown = nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring_view(argv[1]) == L"--streamer" &&
        ::GetEnvironmentVariableW(L"FW_FROZEN_STREAMER", nullptr, 0) > 0) {
        ::Sleep(60000);
        return 0;
    }
    Report report;
    wchar_t path[1024];
    const DWORD n = ::GetEnvironmentVariableW(L"FW_MENU_REPORT", path, 1024);
    if (n > 0 && n < 1024) report.file = ::_wfopen(path, L"ab");

    std::atomic<bool> stop{false};
    std::thread observer([&] { observe(report, stop); });
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i]));
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const int status = app::main(argc, pointers.data(), app::streamer_unit, app::sound_link());
    stop = true;
    observer.join();
    report.line("{\"exit\": " + std::to_string(status) + "}");
    if (report.file) std::fclose(report.file);
    return status;
}
