// The desktop's windows for real under Wine.
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

using namespace platform;

// Three top-level windows of one registered class are made: one shown with a title, one titled but
// never shown, and one shown with no title. Only the first may be reported.
TEST(VisibleWindowTitles, VisibleTitledTopLevelWindowsOnly) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FramewardenTestWindow";
    ::RegisterClassW(&wc);
    // A null parent makes each window top-level. SW_SHOWNOACTIVATE shows a window without taking
    // focus from the test runner.
    auto make = [&](const wchar_t* title, bool visible) {
        HWND w = ::CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                   nullptr, nullptr, wc.hInstance, nullptr);
        if (visible) ::ShowWindow(w, SW_SHOWNOACTIVATE);
        return w;
    };
    HWND shown = make(L"直播伴侣 - 测试直播间", true);
    HWND hidden = make(L"Hidden 直播伴侣", false);
    HWND untitled = make(L"", true);
    // If any window failed to be created, the checks below would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(shown && hidden && untitled);
    const std::vector<std::string> titles = visible_window_titles();
    // A count of exactly 1 also rules out the same window being listed twice.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "直播伴侣 - 测试直播间"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Hidden 直播伴侣"), 0);
    // An empty title must be absent altogether, not only for this window.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), ""), 0);
    ::DestroyWindow(shown);
    ::DestroyWindow(hidden);
    ::DestroyWindow(untitled);
    // A second scan after DestroyWindow must no longer list the shown window's title.
    const std::vector<std::string> later = visible_window_titles();
    EXPECT_EQ(std::count(later.begin(), later.end(), "直播伴侣 - 测试直播间"), 0);
}
