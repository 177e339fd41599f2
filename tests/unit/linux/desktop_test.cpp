// The X11 window enumeration, on a private X server of each test, with windows from a tiny
// X client (tests/helpers/x_windows.cpp).
#ifdef __linux__

#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "linux_test_support.h"
#include "platform/child.h"
#include "utils/detection.h"

namespace {

using namespace test_support;
using utils::JsonArray;

// An Xvfb of our own, so that windows of tests running beside us never show up; DISPLAY points
// at it while the fixture lives.
class VisibleWindowTitles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        if (const char* d = std::getenv("DISPLAY")) _old_display = d;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        _server = platform::spawn_child({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                         "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                                        "/");
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    void TearDown() override {
        _clients.clear();
        _server.reset();
        if (_old_display.empty()) {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", _old_display.c_str(), 1);
        }
    }

    // Starts the X client with these window descriptions and waits until the server has them.
    void windows(const std::vector<std::string>& args) {
        const fs::path ready = _dir.path / ("ready" + std::to_string(_clients.size()));
        std::vector<std::string> argv = {X_WINDOWS_HELPER, utf8(ready)};
        argv.insert(argv.end(), args.begin(), args.end());
        _clients.push_back(platform::spawn_child(argv, "/"));
        ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << "x_windows did not start";
    }

  private:
    TempDir _dir;
    std::string _old_display;
    platform::ChildHandle _server;
    std::vector<platform::ChildHandle> _clients;
};

TEST_F(VisibleWindowTitles, TitlesOfVisibleTitledWindowsInStackingOrder) {
    windows({"visible:直播伴侣 - 测试窗口", "hidden:隐藏的直播伴侣", "untitled",
             "iconic:最小化的窗口", "latin1:Café Crème", "visible:", "ctext:日本語と直播伴侣"});
    EXPECT_EQ(platform::visible_window_titles(),
              (std::vector<std::string>{"直播伴侣 - 测试窗口", "最小化的窗口", "Café Crème",
                                        "日本語と直播伴侣"}));

    const std::vector<std::pair<std::string, bool>> keywords = {
        {"测试窗口", true}, {"隐藏", false},  {"最小化", true},     {"CAFÉ", true},
        {"crème", true},    {"と直播", true}, {"直播伴侣 -", true}, {"brûlée", false},
    };
    for (const auto& [keyword, found] : keywords)
        EXPECT_EQ(utils::window_title_matches(JsonArray{keyword}), found) << keyword;
}

TEST_F(VisibleWindowTitles, CompoundTextTitlesReadAsLibX11WroteThem) {
    // Each needs another part of COMPOUND_TEXT: Latin-1, the ISO 8859 sets, GB 2312 mixed with
    // JIS X 0208 (libX11 picks JIS first for the characters both have), KS C 5601, katakana,
    // and UTF-8 segments for what no set has.
    const std::vector<std::string> titles = {
        "直播伴侣 - 测试窗口", "Ωμέγα Привет Łódź Ğüşı",  "한국어 방송", "ｶﾀｶﾅ and カタカナ",
        "snow ☃ and 😀",        "plain ASCII (tab\there)", "€ 15 € ¥ ‾",
    };
    std::vector<std::string> args;
    for (const std::string& t : titles) args.push_back("ctext:" + t);
    windows(args);
    EXPECT_EQ(platform::visible_window_titles(), titles);
}

TEST_F(VisibleWindowTitles, ClientListOfAWindowManagerComesFirst) {
    windows({"--client-list", "2,0", "visible:first", "visible:second", "visible:third"});
    EXPECT_EQ(platform::visible_window_titles(), (std::vector<std::string>{"third", "first"}));
}

TEST(Desktop, NoDisplayMeansNoWindows) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    for (const char* display : {static_cast<const char*>(nullptr), ":4242", "nonsense"}) {
        if (display) {
            ::setenv("DISPLAY", display, 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        EXPECT_TRUE(platform::visible_window_titles().empty()) << (display ? display : "unset");
        EXPECT_FALSE(utils::window_title_matches(JsonArray{"直播伴侣"}));
    }
    if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace

#endif
