// The process, window and child backends for real under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/desktop.h"
#include "platform/executable.h"
#include "platform/parent_process.h"
#include "platform/procs.h"
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shellapi.h>
#include <tlhelp32.h>

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;

namespace {

// The helper's orders come through the environment, which a child inherits.
const char* const REPORT_VAR = "FW_CHILD_REPORT";
const char* const SLEEP_VAR = "FW_CHILD_SLEEP";
const char* const TAG_VAR = "FW_CHILD_TAG";
// Set: the helper starts a sleeping helper of its own and reports its pid before sleeping.
const char* const SPAWN_VAR = "FW_CHILD_SPAWN";

// From the process's own (UTF-16) environment: the C runtime's copy is in the ANSI code page.
std::string env(const char* name) {
    wchar_t value[1024];
    const DWORD n = ::GetEnvironmentVariableW(win32::widen(name).c_str(), value, 1024);
    return n > 0 && n < 1024 ? win32::narrow(std::wstring_view(value, n)) : "";
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path utf8_path(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return {s.begin(), s.end()};
}

// A child of the tests: this very executable, running only the helper below.
std::vector<std::string> helper_argv(std::vector<std::string> extra) {
    std::vector<std::string> argv = {executable_path(), "--gtest_filter=ChildHelper.*"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Wine's console host of a console child ended by force stays on after it, holding the child's
// folder and the test runner's output (a job closing used to end it with the child): the hosts
// whose process has gone are ended here.
void end_orphaned_console_hosts() {
    win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return;
    std::set<DWORD> alive;
    std::vector<std::pair<DWORD, DWORD>> hosts;  // (host, the process it serves)
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        alive.insert(entry.th32ProcessID);
        if (::_wcsicmp(entry.szExeFile, L"conhost.exe") == 0)
            hosts.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    for (const auto& [host, served] : hosts) {
        if (served == 0 || alive.count(served)) continue;
        win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, host));
        if (!process) continue;
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 10000);
    }
}

class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              utf8_path("fw-子进程-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        ::SetEnvironmentVariableA(REPORT_VAR, nullptr);
        ::SetEnvironmentVariableA(SLEEP_VAR, nullptr);
        // A terminated child lets go of its working folder a moment after its handle signals
        // (under Wine, seconds later on a busy machine).
        end_orphaned_console_hosts();
        std::error_code ec;
        for (int i = 0; i < 500 && (fs::remove_all(dir, ec), ec); ++i)
            std::this_thread::sleep_for(20ms);
        // Not the behaviour under test: after a child and its grandchild ended by force, Wine
        // at times keeps the folder busy past any wait; said, and left to the system's cleanup.
        if (ec) std::cerr << "scratch folder kept: " << utf8(dir) << ": " << ec.message() << "\n";
    }
    fs::path dir;
};

}  // namespace

// Not a test on its own: the body of the child processes below.
TEST(ChildHelper, ReportsItsArgumentsAndSleepsWhenAsked) {
    if (env(REPORT_VAR).empty()) GTEST_SKIP();
    std::ofstream out(utf8_path(env(REPORT_VAR)), std::ios::binary);
    out << utf8(fs::current_path()) << "\n";
    // As wmain gets them: the C runtime's argv is in the ANSI code page.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 0; i < argc; ++i) out << "[" << win32::narrow(argv[i]) << "]\n";
    ::LocalFree(argv);
    out << "console " << (::GetConsoleWindow() != nullptr) << "\n";
    if (!env(TAG_VAR).empty()) out << "tag " << env(TAG_VAR) << "\n";
    if (!env(SPAWN_VAR).empty()) {
        static ChildHandle grandchild;  // outlives this test body: the helper sleeps below
        grandchild = spawn_child(
            helper_argv({}), utf8(fs::current_path()),
            {std::string(SPAWN_VAR) + "=",
             std::string(REPORT_VAR) + "=" + utf8(fs::current_path() / "grandchild.txt"),
             std::string(SLEEP_VAR) + "=1"});
        out << "grandchild " << child_pid(*grandchild) << "\n";
    }
    out.close();
    if (!env(SLEEP_VAR).empty()) std::this_thread::sleep_for(60s);
}

TEST_F(Scratch, ChildGetsItsArgumentsExactlyAndItsFolderWithoutAWindow) {
    const fs::path report = dir / "report.txt";
    ::SetEnvironmentVariableW(L"FW_CHILD_REPORT", report.wstring().c_str());
    const std::vector<std::string> args = {"two words", "",         "say \"hi\"", "end\\",
                                           "a\\\\\"b",  "直播伴侣", "--streamer"};
    ChildHandle child = spawn_child(helper_argv(args), utf8(dir));
    ASSERT_TRUE(wait_child(*child, 60));
    EXPECT_EQ(child_exit_code(*child), 0);
    EXPECT_GT(child_pid(*child), 0);
    std::string expected =
        utf8(dir) + "\n[" + executable_path() + "]\n[--gtest_filter=ChildHelper.*]\n";
    for (const std::string& arg : args) expected += "[" + arg + "]\n";
    expected += "console 0\n";
    EXPECT_EQ(read_all(report), expected);
}

TEST_F(Scratch, ChildGetsThisEnvironmentWithTheGivenEntriesInPlace) {
    // Set here for a report elsewhere; the entry's name, in other letter case, replaces it.
    ::SetEnvironmentVariableW(L"FW_CHILD_REPORT", (dir / "not-here.txt").wstring().c_str());
    const fs::path report = dir / "report.txt";
    ChildHandle child =
        spawn_child(helper_argv({}), utf8(dir),
                    {"fw_child_report=" + utf8(report), "FW_CHILD_TAG=直播 = 伴侣"});
    ASSERT_TRUE(wait_child(*child, 60));
    EXPECT_EQ(child_exit_code(*child), 0);
    EXPECT_FALSE(fs::exists(dir / "not-here.txt"));
    const std::string text = read_all(report);
    EXPECT_NE(text.find("\ntag 直播 = 伴侣\n"), std::string::npos) << text;
    EXPECT_THROW(spawn_child(helper_argv({}), utf8(dir), {"NO_EQUALS"}), std::invalid_argument);
}

TEST_F(Scratch, ChildIsWaitedForTerminatedAndReportsItsCode) {
    ::SetEnvironmentVariableW(L"FW_CHILD_REPORT", (dir / "report.txt").wstring().c_str());
    ::SetEnvironmentVariableA(SLEEP_VAR, "1");
    ChildHandle child = spawn_child(helper_argv({}), utf8(dir));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_child(*child, 0.5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_EQ(child_exit_code(*child), std::nullopt);
    terminate_child(*child);
    EXPECT_TRUE(wait_child(*child, 10));
    EXPECT_EQ(child_exit_code(*child), 1);
    EXPECT_NO_THROW(terminate_child(*child));  // already ended
    EXPECT_NO_THROW(kill_child(*child));

    // One left running is ended by its handle's deleter.
    ChildHandle other = spawn_child(helper_argv({}), utf8(dir));
    win32::UniqueHandle watch(
        ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child_pid(*other))));
    ASSERT_TRUE(watch);
    other.reset();
    EXPECT_EQ(::WaitForSingleObject(watch.get(), 0), WAIT_OBJECT_0);
}

TEST_F(Scratch, ExitCodesComeThrough) {
    const fs::path exe = utf8_path(FRAMEWARDEN_EXE);
    // Cross-built, the path is the Linux one of the build tree, which Wine shows on Z:.
    std::string windows_exe = utf8(exe.lexically_normal().make_preferred());
    if (windows_exe.starts_with("\\")) windows_exe = "Z:" + windows_exe;
    ChildHandle child = spawn_child({windows_exe, "--bogus"}, utf8(dir));
    ASSERT_TRUE(wait_child(*child, 60));
    EXPECT_EQ(child_exit_code(*child), 2);  // usage error
}

TEST_F(Scratch, AChildIsLeftToEndByItselfWhenTheProcessThatStartedItIsEndedByForce) {
    const fs::path report = dir / "report.txt";
    ChildHandle child = spawn_child(helper_argv({}), utf8(dir),
                                    {std::string(REPORT_VAR) + "=" + utf8(report),
                                     std::string(SLEEP_VAR) + "=1", std::string(SPAWN_VAR) + "=1"});
    int grandchild = 0;
    for (int i = 0; i < 600 && !grandchild; ++i) {
        const std::string text = read_all(report);
        const auto at = text.find("grandchild ");
        if (at != std::string::npos && text.back() == '\n')
            grandchild = std::stoi(text.substr(at + 11));
        if (!grandchild) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(grandchild, 0) << read_all(report);
    win32::UniqueHandle watch(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(grandchild)));
    ASSERT_TRUE(watch);
    // Its parent ended by force: nothing ends the grandchild before it could see its
    // supervisor gone and end in order.
    terminate_child(*child);
    ASSERT_TRUE(wait_child(*child, 60));
    EXPECT_EQ(::WaitForSingleObject(watch.get(), 0), WAIT_TIMEOUT);
    ::TerminateProcess(watch.get(), 1);
    EXPECT_EQ(::WaitForSingleObject(watch.get(), 30000), WAIT_OBJECT_0);
}

TEST_F(Scratch, OnlyAProcessOlderThanThisOneCanBeItsSupervisor) {
    EXPECT_FALSE(parent_process_gone(*hold_parent_process(own_pid())));
    EXPECT_EQ(own_pid(), static_cast<int>(::GetCurrentProcessId()));
    ChildHandle younger = spawn_child(
        helper_argv({}), utf8(dir),
        {std::string(REPORT_VAR) + "=" + utf8(dir / "report.txt"), std::string(SLEEP_VAR) + "=1"});
    EXPECT_EQ(child_exit_code(*younger), std::nullopt);
    EXPECT_TRUE(parent_process_gone(*hold_parent_process(child_pid(*younger))));
    const int pid = child_pid(*younger);
    younger.reset();
    // Gone altogether, or its id taken by a process younger still.
    EXPECT_TRUE(parent_process_gone(*hold_parent_process(pid)));
}

TEST_F(Scratch, RunForOutputReadsWhatTheChildWroteAndKillsOneThatDoesNotEnd) {
    // The helper as a plain run: gtest's own lines, the helper's name among them.
    const auto ran = run_child_output(helper_argv({}), utf8(dir), 60);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_NE(ran->output.find("ChildHelper.ReportsItsArgumentsAndSleepsWhenAsked"),
              std::string::npos)
        << ran->output;

    ::SetEnvironmentVariableW(L"FW_CHILD_REPORT", (dir / "report.txt").wstring().c_str());
    ::SetEnvironmentVariableA(SLEEP_VAR, "1");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_child_output(helper_argv({}), utf8(dir), 2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
    EXPECT_THROW(run_child_output({"C:\\no\\such\\program.exe"}, "C:\\", 5), std::system_error);
}

TEST(Child, AProgramThatCannotStartIsTheSystemsError) {
    try {
        spawn_child({"C:\\no\\such\\program.exe"}, "C:\\");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(win32::error_message(e.code().value())),
                  std::string::npos);
        EXPECT_TRUE(e.code().value() == ERROR_FILE_NOT_FOUND ||
                    e.code().value() == ERROR_PATH_NOT_FOUND)
            << e.what();
    }
}

TEST(Processes, OwnProcessFoundByNameAndPathAndTheWalkStopsAtAMatch) {
    const std::string own = executable_path();
    bool found = false;
    int after = 0;
    EXPECT_TRUE(find_process([&](const ProcessInfo& p) {
        if (found) ++after;
        if (p.name == "unit_tests.exe" && p.path == own) found = true;
        return found;
    }));
    EXPECT_EQ(after, 0);
    int seen = 0;
    EXPECT_FALSE(find_process([&](const ProcessInfo&) { return ++seen, false; }));
    EXPECT_GT(seen, 1);
}

TEST(Windows, VisibleTitledTopLevelWindowsOnly) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FramewardenTestWindow";
    ::RegisterClassW(&wc);
    auto make = [&](const wchar_t* title, bool visible) {
        HWND w = ::CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                   nullptr, nullptr, wc.hInstance, nullptr);
        if (visible) ::ShowWindow(w, SW_SHOWNOACTIVATE);
        return w;
    };
    HWND shown = make(L"直播伴侣 - 测试直播间", true);
    HWND hidden = make(L"Hidden 直播伴侣", false);
    HWND untitled = make(L"", true);
    ASSERT_TRUE(shown && hidden && untitled);
    const std::vector<std::string> titles = visible_window_titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "直播伴侣 - 测试直播间"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Hidden 直播伴侣"), 0);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), ""), 0);
    ::DestroyWindow(shown);
    ::DestroyWindow(hidden);
    ::DestroyWindow(untitled);
    const std::vector<std::string> later = visible_window_titles();
    EXPECT_EQ(std::count(later.begin(), later.end(), "直播伴侣 - 测试直播间"), 0);
}
