// The notification-area icon for real under Wine (with Xvfb): the tray runs on its own thread as
// in the program; the test clicks it with the messages the shell would send and reads the menu
// it pops up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/child.h"
#include "platform/executable.h"
#include "platform/tray.h"
#include "platform/windows/win32.h"
// After <windows.h>, which they need.
#include <objbase.h>
#include <shellapi.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;  // the icon's callback message
constexpr UINT WM_TRAY_REFRESH = WM_APP + 2;   // what refresh_tray() posts

template <typename F>
auto wait_for(F predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto value = predicate();
    while (!value && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        value = predicate();
    }
    return value;
}

struct MenuEntry {
    std::wstring text;
    UINT state;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
    friend void PrintTo(const MenuEntry& e, std::ostream* out) {
        *out << "{\"" << win32::narrow(e.text) << "\", 0x" << std::hex << e.state << "}";
    }
};

std::vector<MenuEntry> read_menu(HMENU menu) {
    std::vector<MenuEntry> entries;
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        wchar_t text[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        // A submenu's entry holds the submenu's count in the high byte.
        if (::GetSubMenu(menu, i)) state &= 0xFF;
        // Wine shows separators as disabled too.
        state = state & MF_SEPARATOR ? MF_SEPARATOR : state & (MF_GRAYED | MF_CHECKED);
        entries.push_back({text, state});
    }
    return entries;
}

// What an entry shows for its text, as Windows reads it: "&&" draws "&", and "&" before a letter
// underlines that letter (the entry's mnemonic) without being drawn.
struct Shown {
    std::wstring text;
    std::wstring underlined;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend void PrintTo(const Shown& s, std::ostream* out) {
        *out << "{\"" << win32::narrow(s.text) << "\", underlined \"" << win32::narrow(s.underlined)
             << "\"}";
    }
};

Shown shown(const std::wstring& text) {
    Shown out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'&') {
            out.text += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == L'&') {
            out.text += L'&';
            ++i;
        } else if (i + 1 < text.size()) {
            out.underlined += text[i + 1];
        }
    }
    return out;
}

bool icon_present(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    return ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

// A child that sleeps for a minute: this very executable, running only the child helper of the
// supervision tests.
ChildHandle sleeping_child() {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    ::SetEnvironmentVariableW(L"FW_CHILD_REPORT", L"NUL");
    ::SetEnvironmentVariableW(L"FW_CHILD_SLEEP", L"1");
    ChildHandle child =
        spawn_child({executable_path(), "--gtest_filter=ChildHelper.*"}, win32::narrow(temp));
    ::SetEnvironmentVariableW(L"FW_CHILD_REPORT", nullptr);
    ::SetEnvironmentVariableW(L"FW_CHILD_SLEEP", nullptr);
    return child;
}

std::function<std::optional<std::string>()> fixed(std::string text) {
    return [text = std::move(text)] { return std::optional<std::string>(text); };
}

class TrayThread : public ::testing::Test {
  protected:
    void start(TrayIconSpec spec) {
        if (!spec.on_terminate) spec.on_terminate = [this] { end_tray_loop(*tray); };
        thread = std::thread([this, spec = std::move(spec)]() mutable {
            try {
                TrayPtr tray = create_tray(std::move(spec));
                this->tray = tray.get();
                run_tray_loop(*tray);
                this->tray = nullptr;
            } catch (const std::exception& e) {
                error = e.what();
            }
            // The tray's apartment has gone with it.
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            apartment_left = ::CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED;
            ended = true;
        });
        window = wait_for([] { return ::FindWindowW(L"FramewardenTray", nullptr); });
        ASSERT_TRUE(window) << error;
    }
    void TearDown() override {
        if (thread.joinable()) {
            if (!ended) ::PostMessageW(window, WM_CLOSE, 0, 0);
            thread.join();
        }
    }
    // Right-clicks the icon and returns the menu that pops up, then closes it.
    std::vector<MenuEntry> right_click() {
        ::PostMessageW(window, WM_TRAY_CALLBACK, 1, WM_RBUTTONUP);
        HWND popup = wait_for([] { return ::FindWindowW(L"#32768", nullptr); });
        if (!popup) return {};
        auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
        std::vector<MenuEntry> entries = read_menu(menu);
        ::SendMessageW(window, WM_CANCELMODE, 0, 0);
        wait_for([] { return !::FindWindowW(L"#32768", nullptr); });
        return entries;
    }

    // Right-clicks the icon, hands the menu that pops up to `read` while it is open, then
    // closes it.
    template <typename F>
    void with_menu(F read) {
        ::PostMessageW(window, WM_TRAY_CALLBACK, 1, WM_RBUTTONUP);
        HWND popup = wait_for([] { return ::FindWindowW(L"#32768", nullptr); });
        ASSERT_TRUE(popup);
        read(reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0)));
        ::SendMessageW(window, WM_CANCELMODE, 0, 0);
        wait_for([] { return !::FindWindowW(L"#32768", nullptr); });
    }

    std::thread thread;
    std::atomic<Tray*> tray{nullptr};
    std::atomic<bool> ended{false};
    std::atomic<bool> apartment_left{false};
    std::string error;
    HWND window = nullptr;
};

RgbaImage red_square() {
    RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
    for (size_t i = 0; i < image.pixels.size(); i += 4) image.pixels[i] = image.pixels[i + 3] = 255;
    return image;
}

}  // namespace

TEST_F(TrayThread, MenuIsBuiltAfreshAndAnItemIsChosenByMessage) {
    std::atomic<int> state{0};
    std::atomic<int> chosen{0};
    TrayIconSpec spec;
    spec.id = "framewarden-test";
    spec.image = red_square();
    spec.title = "Framewarden 直播推流";
    spec.items = {
        {TrayItem::Kind::normal,
         [&] { return std::optional<std::string>(state ? "停止推流" : "开始推流"); }, nullptr,
         [&] { chosen = 1; }},
        {TrayItem::Kind::normal,
         [] { return std::optional<std::string>("状态: 未检测到直播伴侣"); }, nullptr, nullptr},
        {TrayItem::Kind::separator, nullptr, nullptr, nullptr},
        {TrayItem::Kind::check, [] { return std::optional<std::string>("开机自启"); },
         [&] { return state == 1; }, [&] { chosen = 4; }},
        {TrayItem::Kind::normal, [] { return std::optional<std::string>("退出"); }, nullptr,
         [&] { end_tray_loop(*tray); }},
    };
    start(std::move(spec));

    const std::vector<MenuEntry> before = {{L"开始推流", 0},
                                           {L"状态: 未检测到直播伴侣", MF_GRAYED},
                                           {L"", MF_SEPARATOR},
                                           {L"开机自启", 0},
                                           {L"退出", 0}};
    EXPECT_EQ(right_click(), before);
    state = 1;  // no refresh: the next right-click asks again all the same
    std::vector<MenuEntry> after = before;
    after[0].text = L"停止推流";
    after[3].state = MF_CHECKED;
    EXPECT_EQ(right_click(), after);

    ::PostMessageW(window, WM_COMMAND, 4, 0);  // "开机自启"
    EXPECT_TRUE(wait_for([&] { return chosen == 4; }));
    ::PostMessageW(window, WM_COMMAND, 2, 0);  // disabled: nothing runs
    ::PostMessageW(window, WM_COMMAND, 1, 0);
    EXPECT_TRUE(wait_for([&] { return chosen == 1; }));
    refresh_tray(*tray);  // from another thread: never blocks

    ::PostMessageW(window, WM_COMMAND, 5, 0);  // "退出" ends the loop
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
    thread.join();
    EXPECT_EQ(error, "");
    EXPECT_FALSE(::IsWindow(window));
}

TEST_F(TrayThread, IconComesBackWhenTheTaskbarIsCreatedAgain) {
    std::atomic<int> terminated{0};
    TrayIconSpec spec;
    spec.image = red_square();
    spec.title = "Framewarden";
    spec.on_terminate = [&] {
        ++terminated;
        end_tray_loop(*tray);
    };
    start(std::move(spec));
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    // The icon is there: it can be changed. Remove it, as an Explorer crash does.
    ASSERT_TRUE(wait_for([&] { return tray.load() != nullptr; }));
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data));
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data));
    ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data));
    // The session asking the program to end goes to on_terminate.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
    EXPECT_EQ(terminated, 1);
}

TEST_F(TrayThread, LabelsShowAsWrittenOneEntryPerLineInTheShellsApartment) {
    std::atomic<int> apartment{-1};
    TrayIconSpec spec;
    spec.image = red_square();
    spec.title = "Framewarden";
    spec.items = {
        {TrayItem::Kind::normal,
         fixed("未检测到直播伴侣 | 虚拟摄像头已停止\n视频: C:\\v\\Tom&Jerry.mp4"), nullptr,
         nullptr},
        {TrayItem::Kind::separator, nullptr, nullptr, nullptr},
        {TrayItem::Kind::normal, fixed("选择视频: Tom&Jerry.mp4"), nullptr,
         [&] {
             APTTYPE type;
             APTTYPEQUALIFIER qualifier;
             if (SUCCEEDED(::CoGetApartmentType(&type, &qualifier))) apartment = type;
         }},
        {TrayItem::Kind::check, fixed("R&D && Q&A\r\n&"), [] { return true; }, [] {}},
        {TrayItem::Kind::normal, fixed("a\tb&"), nullptr, [] {}},
    };
    start(std::move(spec));

    std::vector<Shown> texts;
    std::vector<UINT> states;
    for (const MenuEntry& entry : right_click()) {
        texts.push_back(shown(entry.text));
        states.push_back(entry.state);
    }
    const std::vector<Shown> expected_texts = {
        {L"未检测到直播伴侣 | 虚拟摄像头已停止", L""},
        {L"视频: C:\\v\\Tom&Jerry.mp4", L""},
        {L"", L""},
        {L"选择视频: Tom&Jerry.mp4", L""},
        {L"R&D && Q&A", L""},
        {L"&", L""},
        {L"a b&", L""},
    };
    EXPECT_EQ(texts, expected_texts);
    // Both status lines disabled; the check mark on the first line of its item only.
    EXPECT_EQ(states, (std::vector<UINT>{MF_GRAYED, MF_GRAYED, MF_SEPARATOR, 0, MF_CHECKED, 0, 0}));

    // The second line of an item is the same item.
    ::PostMessageW(window, WM_COMMAND, 3, 0);
    EXPECT_TRUE(wait_for([&] { return apartment.load() != -1; }));
    EXPECT_TRUE(apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA) << apartment;

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
    thread.join();
    EXPECT_TRUE(apartment_left);
}

TEST_F(TrayThread, QuitDuringAChildsStopRunsAtOnceAndTheIconGoesForGood) {
    ChildHandle child = sleeping_child();
    std::atomic<bool> stopping{false}, stopped{false}, stop_saw_end{false};
    std::atomic<bool> quit_ran{false}, quit_nested{false}, other_ran{false};
    std::atomic<int> refreshes{0};
    TrayIconSpec spec;
    spec.image = red_square();
    spec.title = "Framewarden";
    spec.items = {
        {TrayItem::Kind::normal, fixed("停止"), nullptr,
         [&] {
             stopping = true;
             stop_saw_end = wait_child(*child, 120);
             stopped = true;
         }},
        {TrayItem::Kind::normal,
         [&] {
             ++refreshes;
             return std::optional<std::string>("其他");
         },
         nullptr, [&] { other_ran = true; }},
        {TrayItem::Kind::normal, fixed("退出"), nullptr,
         [&] {
             quit_nested = stopping && !stopped;
             hide_tray(*tray);
             quit_ran = true;
         },
         true},
    };
    start(std::move(spec));
    ASSERT_TRUE(wait_for([&] { return tray.load() != nullptr; }));
    ASSERT_TRUE(icon_present(window));

    ::PostMessageW(window, WM_COMMAND, 1, 0);
    ASSERT_TRUE(wait_for([&] { return stopping.load(); }));
    // The thread waits for its child, and its icon still answers: only Quit is offered.
    EXPECT_EQ(right_click(),
              (std::vector<MenuEntry>{{L"停止", MF_GRAYED}, {L"其他", MF_GRAYED}, {L"退出", 0}}));
    ::PostMessageW(window, WM_COMMAND, 2, 0);  // dropped: another action is running
    ::PostMessageW(window, WM_COMMAND, 3, 0);
    ASSERT_TRUE(wait_for([&] { return quit_ran.load(); }));
    EXPECT_TRUE(quit_nested);
    EXPECT_FALSE(other_ran);
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(icon_present(window));

    // Gone for good: a new taskbar does not bring it back, a late click opens no menu and
    // chooses nothing. The refresh posted after the click shows that the click was handled.
    ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_FALSE(icon_present(window));
    const int before = refreshes;
    quit_ran = false;
    ::PostMessageW(window, WM_TRAY_CALLBACK, 1, WM_RBUTTONUP);
    ::PostMessageW(window, WM_COMMAND, 3, 0);
    ::PostMessageW(window, WM_TRAY_REFRESH, 0, 0);
    EXPECT_TRUE(wait_for([&] { return refreshes > before; }));
    EXPECT_FALSE(::FindWindowW(L"#32768", nullptr));
    EXPECT_FALSE(quit_ran);
    EXPECT_FALSE(stopped);

    // The stop goes on to its end; then the loop ends as asked.
    win32::UniqueHandle process(
        ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child_pid(*child))));
    ASSERT_TRUE(process);
    ASSERT_TRUE(::TerminateProcess(process.get(), 7));
    EXPECT_TRUE(wait_for([&] { return stopped.load(); }, 60s));
    EXPECT_TRUE(stop_saw_end);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
    EXPECT_EQ(error, "");
}

namespace {

// A submenu's entries as Windows holds them: text, grey and mark as read_menu reads them, the
// radio look, and the command each one sends.
struct SubEntry {
    MenuEntry entry;
    bool radio;
    UINT command;
};

std::vector<SubEntry> read_submenu(HMENU menu, int position) {
    std::vector<SubEntry> out;
    HMENU sub = ::GetSubMenu(menu, position);
    if (!sub) return out;
    const std::vector<MenuEntry> entries = read_menu(sub);
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID;
        ::GetMenuItemInfoW(sub, static_cast<UINT>(i), TRUE, &info);
        out.push_back({entries[i], (info.fType & MFT_RADIOCHECK) != 0, info.wID});
    }
    return out;
}

}  // namespace

TEST_F(TrayThread, ASubmenuShowsItsItemsAsAskedAtEachClickWithOneMarkPerRadioGroup) {
    std::atomic<int> chosen{0}, asked{0};
    std::atomic<bool> both{false}, longer{false};
    ChildHandle child = sleeping_child();
    std::atomic<bool> waiting{false}, waited{false};
    const auto choices = [&] {
        ++asked;
        std::vector<TrayItem> items;
        for (int i = 0; i < 3; ++i)
            items.push_back({TrayItem::Kind::radio, fixed("大小 " + std::to_string(i)),
                             [&, i] { return chosen == i || (both && i == 1); },
                             [&, i] { chosen = i; }});
        items.push_back({TrayItem::Kind::separator, nullptr, nullptr, nullptr});
        items.push_back({TrayItem::Kind::radio, fixed("其他"), [] { return true; }, [] {}});
        if (longer) items.push_back({TrayItem::Kind::normal, fixed("最后"), nullptr, nullptr});
        return items;
    };
    TrayIconSpec spec;
    spec.image = red_square();
    spec.title = "Framewarden";
    spec.items = {
        {TrayItem::Kind::normal, fixed("等待"), nullptr,
         [&] {
             waiting = true;
             wait_child(*child, 120);
             waited = true;
         }},
        {TrayItem::Kind::submenu, fixed("摄像头画面"), nullptr, nullptr, false, choices},
        {TrayItem::Kind::normal, fixed("退出"), nullptr, [&] { end_tray_loop(*tray); }, true},
    };
    start(std::move(spec));

    std::vector<MenuEntry> top;
    std::vector<SubEntry> sub;
    const auto read = [&](HMENU menu) {
        top = read_menu(menu);
        sub = read_submenu(menu, 1);
    };
    const auto marks = [&] {
        std::wstring out;
        for (const SubEntry& e : sub)
            out += e.entry.state & MF_SEPARATOR ? L'-' : e.entry.state & MF_CHECKED ? L'1' : L'0';
        return out;
    };
    with_menu(read);
    EXPECT_EQ(top, (std::vector<MenuEntry>{{L"等待", 0}, {L"摄像头画面", 0}, {L"退出", 0}}));
    ASSERT_EQ(sub.size(), 5u);
    EXPECT_EQ(sub[1].entry.text, L"大小 1");
    EXPECT_EQ(marks(), L"100-1");
    for (size_t i : {0u, 1u, 2u, 4u}) EXPECT_TRUE(sub[i].radio) << i;
    // Two of a group asking for the mark: the first shows it.
    both = true;
    with_menu(read);
    EXPECT_EQ(marks(), L"100-1");
    both = false;

    // A choice from the submenu runs its item's action, even after a refresh asked the items
    // again; the next click shows its mark.
    const UINT third = sub[2].command;
    refresh_tray(*tray);
    ::PostMessageW(window, WM_COMMAND, third, 0);
    EXPECT_TRUE(wait_for([&] { return chosen == 2; }));
    with_menu(read);
    EXPECT_EQ(marks(), L"001-1");

    // A list that changed is shown as it is at the click.
    longer = true;
    with_menu(read);
    ASSERT_EQ(sub.size(), 6u);
    EXPECT_EQ(sub[5].entry, (MenuEntry{L"最后", MF_GRAYED}));

    // While an action runs the list stays as it was, and nothing of it is offered.
    ::PostMessageW(window, WM_COMMAND, 1, 0);
    ASSERT_TRUE(wait_for([&] { return waiting.load(); }));
    longer = false;
    const int asked_before = asked;
    with_menu(read);
    EXPECT_EQ(asked, asked_before);
    EXPECT_EQ(top[1], (MenuEntry{L"摄像头画面", MF_GRAYED}));
    ASSERT_EQ(sub.size(), 6u);
    win32::UniqueHandle process(
        ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child_pid(*child))));
    ASSERT_TRUE(process);
    ASSERT_TRUE(::TerminateProcess(process.get(), 7));
    EXPECT_TRUE(wait_for([&] { return waited.load(); }, 60s));
    with_menu(read);
    EXPECT_EQ(sub.size(), 5u);

    ::PostMessageW(window, WM_COMMAND, 3, 0);
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
    thread.join();
    EXPECT_EQ(error, "");
}
