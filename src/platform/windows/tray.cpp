// The notification-area icon on Windows: a hidden top-level window (message-only windows miss
// the TaskbarCreated broadcast) owns the Shell_NotifyIconW icon, and the menu is built afresh
// at each click. The icon is made at the small-icon size of the system's DPI from the
// large image, since the shell's own shrinking samples single pixels.
// The icon is drawn with GDI, which the rest of the program keeps out of <windows.h>.
#undef NOGDI
#include "platform/tray.h"

#include "platform/common/tray_marks.h"
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <atomic>
#include <stdexcept>
#include <string_view>

namespace platform {

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"FramewardenTray";
constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_REFRESH = WM_APP + 2;
constexpr UINT WM_TRAY_NOTICE = WM_APP + 3;  // lparam: a Notice the window takes over
constexpr UINT ICON_ID = 1;
constexpr UINT_PTR NO_HOST_TIMER = 1;
// The command of the n-th item of the top menu is n + 1; those of the submenus' items, listed
// afresh whenever the items are asked again, start here.
constexpr UINT SUBMENU_COMMANDS = 0x1000;
constexpr UINT MAX_COMMAND = 0xFFFF;  // a command travels in the low word of WM_COMMAND

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

void register_window_class() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = tray_window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = WINDOW_CLASS;
        if (!::RegisterClassExW(&wc)) win32::throw_last_error("RegisterClassExW");
        return true;
    }();
    (void)registered;
}

[[noreturn]] void throw_window_error(const char* what) {
    const DWORD error = ::GetLastError();
    // Without a desktop (no display) CreateWindowExW fails and leaves no error code.
    if (error == ERROR_SUCCESS) throw std::runtime_error(std::string(what) + ": no desktop");
    win32::throw_error(error, what);
}

HWND create_hidden_window() {
    register_window_class();
    HWND window = ::CreateWindowExW(0, WINDOW_CLASS, L"Framewarden", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!window) throw_window_error("CreateWindowExW");
    return window;
}

void destroy_icon(HICON icon) {
    ::DestroyIcon(icon);
}
void delete_bitmap(HBITMAP bitmap) {
    ::DeleteObject(bitmap);
}
using UniqueIcon = win32::Unique<HICON, destroy_icon>;
using UniqueBitmap = win32::Unique<HBITMAP, delete_bitmap>;

// A 32-bit icon with straight alpha from top-down RGBA.
UniqueIcon make_icon(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw std::runtime_error("icon image of the wrong size");
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // top-down
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    UniqueBitmap color(::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                          DIB_RGB_COLORS, &bits, nullptr, 0));
    ::ReleaseDC(nullptr, screen);
    if (!color) throw_window_error("CreateDIBSection");
    auto* out = static_cast<std::uint8_t*>(bits);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 2];      // B
        out[i + 1] = image.pixels[i + 1];  // G
        out[i + 2] = image.pixels[i];      // R
        out[i + 3] = image.pixels[i + 3];  // A
    }
    // The mask is ignored where the colour bitmap has alpha, but must exist.
    UniqueBitmap mask(::CreateBitmap(image.width, image.height, 1, 1, nullptr));
    if (!mask) throw_window_error("CreateBitmap");
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color.get();
    info.hbmMask = mask.get();
    UniqueIcon icon(::CreateIconIndirect(&info));
    if (!icon) throw_window_error("CreateIconIndirect");
    return icon;
}

// The size of the small icons that the notification area shows: 16 at 96 DPI, 20 at 120, 24
// at 144, 32 at 192.
int small_icon_size() {
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    return size > 0 ? size : 16;
}

// A menu entry's text as Windows shows it: "&" would underline the next letter and swallow
// itself, and a tab would push the rest into the shortcut column.
std::wstring menu_text(std::string_view line) {
    std::wstring out;
    for (const wchar_t c : win32::widen(line)) {
        if (c == L'&') out += L'&';
        out += c == L'\t' ? L' ' : c;
    }
    return out;
}

// A label's lines, one menu entry each: a Windows menu entry holds a single line.
std::vector<std::string_view> label_lines(std::string_view label) {
    std::vector<std::string_view> lines;
    for (;;) {
        const size_t cut = label.find('\n');
        std::string_view line = label.substr(0, cut);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (cut == std::string_view::npos) return lines;
        label.remove_prefix(cut + 1);
    }
}

}  // namespace

struct Notice {
    std::wstring title;
    std::wstring text;
};

// An item of a submenu as last asked: its own copy, its label, its own items.
struct SubmenuNode {
    TrayItem item;
    std::string label;
    std::vector<SubmenuNode> children;
};

// What a command runs: copied, since the items may be asked again before it comes.
struct Command {
    std::function<void()> action;
    bool while_busy = false;
};

struct Tray {
    // First in, last out: the apartment outlives the window and every shell call.
    win32::ComApartment com;
    TrayIconSpec spec;
    HWND window = nullptr;
    UniqueIcon icon;
    int icon_size = 0;
    UINT taskbar_created = 0;
    bool icon_shown = false;
    bool in_action = false;
    bool ending = false;
    bool ending_icon = false;  // hidden for good: no shell restart brings it back
    std::atomic<bool> loop_ended{false};
    std::optional<Notice> waiting_balloon;  // the last one that came before the icon
    std::vector<std::string> labels;        // the last text each item gave
    // The items of each submenu of the top menu, by its index; kept while an action runs.
    std::vector<std::vector<SubmenuNode>> submenus;
    std::vector<Command> submenu_commands;  // by command - SUBMENU_COMMANDS

    NOTIFYICONDATAW icon_data(UINT flags) const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = ICON_ID;
        data.uFlags = flags;
        data.uCallbackMessage = WM_TRAY_CALLBACK;
        data.hIcon = icon.get();
        const std::wstring tip = win32::widen(spec.title).substr(0, std::size(data.szTip) - 1);
        tip.copy(data.szTip, tip.size());
        return data;
    }

    // Makes the icon again when the system's small-icon size has changed; true when it did.
    bool make_icon_for_size() {
        const int size = small_icon_size();
        if (icon && size == icon_size) return false;
        icon = make_icon(scale_image(spec.image, size, size));
        icon_size = size;
        return true;
    }

    void update_icon_size() {
        try {
            if (!make_icon_for_size() || !icon_shown) return;
        } catch (const std::exception&) {
            return;  // the icon shown so far stays
        }
        NOTIFYICONDATAW data = icon_data(NIF_ICON);
        ::Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    bool add_icon() {
        NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
        icon_shown = ::Shell_NotifyIconW(NIM_ADD, &data) ||
                     ::Shell_NotifyIconW(NIM_MODIFY, &data);  // still there from before
        if (icon_shown && waiting_balloon) {
            show_balloon(*waiting_balloon);
            waiting_balloon.reset();
        }
        return icon_shown;
    }

    // A balloon from the icon; one that comes before the taskbar (early in a logon) waits for
    // the icon to be added. No shell at all means none.
    void show_balloon(const Notice& notice) {
        if (!icon_shown) {
            waiting_balloon = notice;
            return;
        }
        NOTIFYICONDATAW data = icon_data(NIF_INFO);
        notice.title.substr(0, std::size(data.szInfoTitle) - 1)
            .copy(data.szInfoTitle, std::size(data.szInfoTitle) - 1);
        notice.text.substr(0, std::size(data.szInfo) - 1)
            .copy(data.szInfo, std::size(data.szInfo) - 1);
        data.dwInfoFlags = NIIF_INFO;
        ::Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    // A submenu's items asked again, each with its label and its own submenu's items.
    static std::vector<SubmenuNode> ask_items(const TrayItem& submenu) {
        std::vector<SubmenuNode> nodes;
        if (!submenu.items) return nodes;
        for (TrayItem& item : submenu.items()) {
            SubmenuNode node{std::move(item), {}, {}};
            if (node.item.text) node.label = node.item.text().value_or("");
            if (node.item.kind == TrayItem::Kind::submenu) node.children = ask_items(node.item);
            nodes.push_back(std::move(node));
        }
        return nodes;
    }

    void refresh_labels() {
        for (size_t i = 0; i < spec.items.size(); ++i) {
            const TrayItem& item = spec.items[i];
            if (item.kind == TrayItem::Kind::separator || !item.text) continue;
            if (std::optional<std::string> text = item.text()) labels[i] = std::move(*text);
        }
        // The submenus' items stay while an action runs: a command may still be one of them.
        if (in_action) return;
        for (size_t i = 0; i < spec.items.size(); ++i)
            if (spec.items[i].kind == TrayItem::Kind::submenu)
                submenus[i] = ask_items(spec.items[i]);
    }

    // Appends one item, each line of its label an entry of its own (the mark on the first).
    // True when it is offered: an item whose action may run now, a submenu that offers one.
    bool append(HMENU menu, const TrayItem& item, const std::string& label, UINT command,
                bool marked, HMENU submenu, bool submenu_offered) {
        if (item.kind == TrayItem::Kind::separator) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            return false;
        }
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        info.fType = MFT_STRING | (item.kind == TrayItem::Kind::radio ? MFT_RADIOCHECK : 0);
        const bool offered =
            submenu ? submenu_offered : item.action && (!in_action || item.while_busy);
        info.fState = (offered ? 0 : MFS_GRAYED) | (marked ? MFS_CHECKED : 0);
        info.wID = command;
        for (const std::string_view line : label_lines(label)) {
            std::wstring text = menu_text(line);
            info.dwTypeData = text.data();
            // A submenu opens from its first line.
            if (submenu) {
                info.fMask |= MIIM_SUBMENU;
                info.hSubMenu = submenu;
            }
            ::InsertMenuItemW(menu, static_cast<UINT>(::GetMenuItemCount(menu)), TRUE, &info);
            info.fMask &= ~MIIM_SUBMENU;
            info.hSubMenu = nullptr;
            submenu = nullptr;
            info.fState &= ~MFS_CHECKED;
        }
        return offered;
    }

    // A submenu's pop-up, its items' commands listed as they are given; `offered` tells
    // whether one of them is.
    HMENU make_submenu(const std::vector<SubmenuNode>& nodes, bool& offered) {
        offered = false;
        HMENU menu = ::CreatePopupMenu();
        if (!menu) return nullptr;
        tray_marks::MarkShown mark_shown;
        for (const SubmenuNode& node : nodes) {
            const bool marked = mark_shown(node.item);
            bool child_offered = false;
            HMENU child = node.item.kind == TrayItem::Kind::submenu
                              ? make_submenu(node.children, child_offered)
                              : nullptr;
            UINT command = 0;
            if (node.item.action && SUBMENU_COMMANDS + submenu_commands.size() <= MAX_COMMAND) {
                command = static_cast<UINT>(SUBMENU_COMMANDS + submenu_commands.size());
                submenu_commands.push_back({node.item.action, node.item.while_busy});
            }
            if (node.item.kind == TrayItem::Kind::submenu && !child) continue;
            offered = append(menu, node.item, node.label, command, marked, child, child_offered) ||
                      offered;
        }
        return menu;
    }

    void show_menu() {
        // During an action (a dialog) only the items that may cut in are offered.
        if (!in_action) {
            // Every submenu opens with this menu.
            for (const TrayItem& item : spec.items)
                if (item.kind == TrayItem::Kind::submenu && item.opened) item.opened();
            refresh_labels();
        }
        HMENU menu = ::CreatePopupMenu();
        if (!menu) return;
        // Each command is listed again with the menu it belongs to.
        if (!in_action) submenu_commands.clear();
        tray_marks::MarkShown mark_shown;
        for (size_t i = 0; i < spec.items.size(); ++i) {
            const TrayItem& item = spec.items[i];
            const bool marked = mark_shown(item);
            HMENU submenu = nullptr;
            bool submenu_offered = false;
            if (item.kind == TrayItem::Kind::submenu) {
                submenu = make_submenu(submenus[i], submenu_offered);
                if (!submenu) continue;
            }
            append(menu, item, labels[i], static_cast<UINT>(i + 1), marked, submenu,
                   submenu_offered);
        }
        POINT at{};
        ::GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        ::SetForegroundWindow(window);
        ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window, nullptr);
        ::PostMessageW(window, WM_NULL, 0, 0);
        ::DestroyMenu(menu);  // and its submenus with it
    }

    void run(const Command& command) {
        if (!command.action) return;
        if (in_action) {
            if (command.while_busy) command.action();
            return;
        }
        in_action = true;
        command.action();
        in_action = false;
    }

    void choose(size_t id) {
        // Once the icon has gone for good, a late click has nothing left to act on.
        if (ending_icon || id == 0) return;
        if (id <= spec.items.size()) {
            const TrayItem& item = spec.items[id - 1];
            if (item.kind == TrayItem::Kind::separator || item.kind == TrayItem::Kind::submenu)
                return;
            run({item.action, item.while_busy});
        } else if (id >= SUBMENU_COMMANDS && id - SUBMENU_COMMANDS < submenu_commands.size()) {
            // A copy: the list may be made anew while it runs.
            const Command command = submenu_commands[id - SUBMENU_COMMANDS];
            run(command);
        }
    }

    void remove_icon() {
        if (!icon_shown) return;
        NOTIFYICONDATAW data = icon_data(0);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        icon_shown = false;
    }
};

namespace {

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* tray = reinterpret_cast<Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!tray) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == tray->taskbar_created) {  // Explorer restarted: the icon is gone
        if (!tray->ending_icon) {
            tray->update_icon_size();  // a new DPI comes with a new Explorer
            tray->add_icon();
        }
        return 0;
    }
    switch (message) {
        case WM_TRAY_CALLBACK:
            // No item is the default, so a left click opens the menu as a right click does.
            if (!tray->ending_icon &&
                (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_LBUTTONUP ||
                 LOWORD(lparam) == WM_CONTEXTMENU))
                tray->show_menu();
            return 0;
        case WM_SETTINGCHANGE:
        case WM_DISPLAYCHANGE:
        case WM_DPICHANGED:
            if (!tray->ending_icon) tray->update_icon_size();
            return ::DefWindowProcW(window, message, wparam, lparam);
        case WM_COMMAND:
            if (HIWORD(wparam) == 0) tray->choose(LOWORD(wparam));
            return 0;
        case WM_TRAY_REFRESH:
            tray->refresh_labels();
            return 0;
        case WM_TRAY_NOTICE: {
            const std::unique_ptr<Notice> notice(reinterpret_cast<Notice*>(lparam));
            tray->show_balloon(*notice);
            return 0;
        }
        case WM_TIMER:
            if (wparam == NO_HOST_TIMER) {
                ::KillTimer(window, NO_HOST_TIMER);
                if (!tray->ending_icon && !tray->icon_shown && !tray->add_icon() &&
                    tray->spec.on_no_host)
                    tray->spec.on_no_host();
            }
            return 0;
        case WM_CLOSE:
        case WM_ENDSESSION:
            if (message == WM_ENDSESSION && !wparam) return 0;
            if (tray->spec.on_terminate) tray->spec.on_terminate();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

template <>
void Deleter<Tray>::operator()(Tray* tray) const noexcept {
    if (tray->window) {
        NOTIFYICONDATAW data = tray->icon_data(0);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        ::SetWindowLongPtrW(tray->window, GWLP_USERDATA, 0);
        ::DestroyWindow(tray->window);
    }
    tray->loop_ended = true;
    delete tray;
}

TrayPtr create_tray(TrayIconSpec spec) {
    TrayPtr tray(new Tray);
    tray->spec = std::move(spec);
    tray->make_icon_for_size();
    tray->labels.resize(tray->spec.items.size());
    tray->submenus.resize(tray->spec.items.size());
    tray->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    tray->window = create_hidden_window();
    ::SetWindowLongPtrW(tray->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));
    tray->refresh_labels();
    // No taskbar yet (early in a logon) is not fatal: TaskbarCreated or the timer adds it later.
    tray->add_icon();
    return tray;
}

void run_tray_loop(Tray& tray) {
    if (!tray.icon_shown)
        ::SetTimer(tray.window, NO_HOST_TIMER, NO_TRAY_HOST_GRACE_SECONDS * 1000, nullptr);
    MSG message;
    while (!tray.ending) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;  // WM_QUIT, or the queue is gone
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    tray.loop_ended = true;
}

void end_tray_loop(Tray& tray) {
    tray.ending = true;
    ::PostMessageW(tray.window, WM_NULL, 0, 0);  // wakes GetMessageW
}

void hide_tray(Tray& tray) {
    tray.ending_icon = true;
    tray.remove_icon();
}

void refresh_tray(Tray& tray) {
    if (tray.loop_ended) return;
    ::PostMessageW(tray.window, WM_TRAY_REFRESH, 0, 0);
}

void show_notice(Tray& tray, const std::string& title, const std::string& text) {
    if (tray.loop_ended) return;
    try {
        auto notice = std::make_unique<Notice>(Notice{win32::widen(title), win32::widen(text)});
        if (::PostMessageW(tray.window, WM_TRAY_NOTICE, 0, reinterpret_cast<LPARAM>(notice.get())))
            notice.release();
    } catch (const std::exception&) {
        // Out of memory or text that is not UTF-8: a notice is best effort.
    }
}

void probe_tray() {
    HWND window = create_hidden_window();
    ::DestroyWindow(window);
}

}  // namespace platform
