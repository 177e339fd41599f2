// GetOpenFileNameW for real under Wine: the dialog is driven from a timer on its own thread, as
// the tray's messages reach it while it is open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/dialog.h"
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <dlgs.h>

using namespace platform;

namespace {

const std::string TITLE = "选择要推流的视频文件";
const std::vector<FileFilter> FILTERS = {
    {"视频文件", {"*.mp4", "*.avi", "*.mkv", "*.mov", "*.flv", "*.wmv"}},
    {"所有文件", {"*.*"}},
};

std::wstring g_choice;  // what the timer types into the file name box, empty: cancel
bool g_dialog_seen = false;
std::wstring g_filter_seen;

HWND find_dialog() {
    return ::FindWindowW(L"#32770", win32::widen(TITLE).c_str());
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dialog = find_dialog();
    if (!dialog) return;
    ::KillTimer(nullptr, id);
    g_dialog_seen = true;
    // The file type box shows the first filter.
    wchar_t text[256] = {};
    ::GetDlgItemTextW(dialog, cmb1, text, 256);
    g_filter_seen = text;
    if (g_choice.empty()) {
        cancel_file_dialog();
        return;
    }
    ::SetDlgItemTextW(dialog, cmb13, g_choice.c_str());
    ::SetDlgItemTextW(dialog, edt1, g_choice.c_str());
    ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

std::optional<std::string> run_dialog(const std::wstring& choice) {
    g_choice = choice;
    g_dialog_seen = false;
    g_filter_seen.clear();
    ::SetTimer(nullptr, 0, 200, on_timer);
    return choose_file(TITLE, FILTERS);
}

}  // namespace

TEST(Dialog, CancelledFromTheTrayThreadGivesNone) {
    EXPECT_EQ(run_dialog(L""), std::nullopt);
    EXPECT_TRUE(g_dialog_seen);
    EXPECT_EQ(g_filter_seen.substr(0, 4), win32::widen("视频文件"));
    EXPECT_FALSE(find_dialog());
}

TEST(Dialog, ChosenFileComesBackAsAFullUtf8Path) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::path(u8"fw-对话框");
    fs::create_directories(dir);
    const fs::path video = dir / fs::path(u8"演示 视频.MP4");
    std::ofstream(video) << "x";
    const std::optional<std::string> chosen = run_dialog(video.wstring());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(fs::path(std::u8string(chosen->begin(), chosen->end())), video);
    fs::remove_all(dir);
}
