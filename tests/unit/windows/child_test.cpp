// The child process backend for real under Wine: this executable started again as its own child.
#include "platform/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_helper.h"
#include "platform/executable.h"
#include "platform/windows/win32.h"
#include "test_support.h"
// After <windows.h>, which it needs.
#include <shellapi.h>

namespace fs = std::filesystem;
namespace win32 = platform::win32;
// Declared one by one: the fixture's name is also platform::Child's.
using platform::child_exit_code;
using platform::child_pid;
using platform::ChildHandle;
using platform::executable_path;
using platform::kill_child;
using platform::run_child_output;
using platform::spawn_child;
using platform::terminate_child;
using platform::wait_child;
using namespace std::chrono_literals;
using namespace test_support;

namespace {

// A scratch folder for the children.
class Child : public ScratchFolder {};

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

TEST_F(Child, GetsItsArgumentsExactlyAndItsFolderWithoutAWindow) {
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

TEST_F(Child, GetsThisEnvironmentWithTheGivenEntriesInPlace) {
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

TEST_F(Child, IsWaitedForTerminatedAndReportsItsCode) {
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

TEST_F(Child, ExitCodesComeThrough) {
    const fs::path exe = utf8_path(FRAMEWARDEN_EXE);
    // Cross-built, the path is the Linux one of the build tree, which Wine shows on Z:.
    std::string windows_exe = utf8(exe.lexically_normal().make_preferred());
    if (windows_exe.starts_with("\\")) windows_exe = "Z:" + windows_exe;
    ChildHandle child = spawn_child({windows_exe, "--bogus"}, utf8(dir));
    ASSERT_TRUE(wait_child(*child, 60));
    EXPECT_EQ(child_exit_code(*child), 2);  // usage error
}

TEST_F(Child, AChildIsLeftToEndByItselfWhenTheProcessThatStartedItIsEndedByForce) {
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

TEST_F(Child, RunForOutputReadsWhatTheChildWroteAndKillsOneThatDoesNotEnd) {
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

TEST_F(Child, AProgramThatCannotStartIsTheSystemsError) {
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
