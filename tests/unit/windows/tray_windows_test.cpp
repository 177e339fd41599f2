// The notification-area icon for real under Wine (with Xvfb): the tray runs on its own thread as
// in the program; the test clicks it with the messages the shell would send and reads the menu
// it pops up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tray.h"
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The shell sends it with the icon's id 1 as wParam and the mouse message as lParam; right_click
// imitates a right-button release this way.
constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;  // the icon's callback message

// Polls every 20 ms until the predicate is truthy or the timeout passes, then returns the last
// value, so callers get the found handle or a falsy one.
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

// PrintTo lets gtest show a mismatched entry as narrowed text and a hex state.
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
        // Zeroed so that a separator, which has no text, reads as an empty string; longer texts
        // are cut at the buffer's size.
        wchar_t text[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        // Wine shows separators as disabled too.
        state = state & MF_SEPARATOR ? MF_SEPARATOR : state & (MF_GRAYED | MF_CHECKED);
        entries.push_back({text, state});
    }
    return entries;
}

class TrayThread : public ::testing::Test {
  protected:
    void start(TrayIconSpec spec) {
        // Unless the test gives its own handler, ending the session ends the loop, so TearDown's
        // WM_CLOSE lets the thread finish.
        if (!spec.on_terminate) spec.on_terminate = [this] { end_tray_loop(*tray); };
        thread = std::thread([this, spec = std::move(spec)]() mutable {
            try {
                TrayPtr tray = create_tray(std::move(spec));
                // Published through the atomic so the test thread can call refresh_tray and
                // end_tray_loop on it.
                this->tray = tray.get();
                run_tray_loop(*tray);
                this->tray = nullptr;
            } catch (const std::exception& e) {
                // A failing create_tray ends the thread, and its text is shown if the window is
                // never found.
                error = e.what();
            }
            // Set last, so once the test sees it the loop has returned and the tray is destroyed.
            ended = true;
        });
        // Finds the window by its class, waiting up to ten seconds for the thread to create it.
        window = wait_for([] { return ::FindWindowW(L"FramewardenTray", nullptr); });
        ASSERT_TRUE(window) << error;
    }
    void TearDown() override {
        if (thread.joinable()) {
            // A loop that is still running is ended through on_terminate; without this, join would
            // wait forever.
            if (!ended) ::PostMessageW(window, WM_CLOSE, 0, 0);
            thread.join();
        }
    }
    // Right-clicks the icon and returns the menu that pops up, then closes it.
    std::vector<MenuEntry> right_click() {
        ::PostMessageW(window, WM_TRAY_CALLBACK, 1, WM_RBUTTONUP);
        // #32768 is the window class of popup menus; the tray thread shows one in answer to the
        // posted click.
        HWND popup = wait_for([] { return ::FindWindowW(L"#32768", nullptr); });
        if (!popup) return {};
        auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
        std::vector<MenuEntry> entries = read_menu(menu);
        ::SendMessageW(window, WM_CANCELMODE, 0, 0);
        // Waits for the popup to close so the next click cannot find this one.
        wait_for([] { return !::FindWindowW(L"#32768", nullptr); });
        return entries;
    }

    std::thread thread;
    std::atomic<Tray*> tray{nullptr};
    std::atomic<bool> ended{false};
    std::string error;
    HWND window = nullptr;
};

RgbaImage red_square() {
    RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
    // Each pixel is four RGBA bytes; setting red and alpha to 255 gives an opaque red square.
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

    // The status line has no action and is shown grayed; the separator reads as empty text.
    const std::vector<MenuEntry> before = {{L"开始推流", 0},
                                           {L"状态: 未检测到直播伴侣", MF_GRAYED},
                                           {L"", MF_SEPARATOR},
                                           {L"开机自启", 0},
                                           {L"退出", 0}};
    EXPECT_EQ(right_click(), before);
    state = 1;  // no refresh: the next right-click asks again all the same
    std::vector<MenuEntry> after = before;
    after[0].text = L"停止推流";
    // The check mark is asked for again as well, and now shows.
    after[3].state = MF_CHECKED;
    EXPECT_EQ(right_click(), after);

    ::PostMessageW(window, WM_COMMAND, 4, 0);  // "开机自启"
    // Command ids follow the items' order from 1, separator included, so id 4 reached the check
    // item.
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
    // The icon is named by its window and id 1.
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
    // SendMessage returns only after the tray has handled TaskbarCreated, so the icon is back by
    // now.
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data));
    // The session asking the program to end goes to on_terminate.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_for([&] { return ended.load(); }));
    // WM_CLOSE ran the test's on_terminate exactly once.
    EXPECT_EQ(terminated, 1);
}
