// The child processes of the Windows backend tests: this very executable, running only the
// helper test ChildHelper.ReportsItsArgumentsAndSleepsWhenAsked (windows/child_test.cpp), and a
// scratch folder for them to run in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/executable.h"
#include "platform/windows/win32.h"
#include "test_support.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace test_support {

// The helper's orders come through the environment, which a child inherits.
const char* const REPORT_VAR = "FW_CHILD_REPORT";
const char* const SLEEP_VAR = "FW_CHILD_SLEEP";
const char* const TAG_VAR = "FW_CHILD_TAG";
// Set: the helper starts a sleeping helper of its own and reports its pid before sleeping.
const char* const SPAWN_VAR = "FW_CHILD_SPAWN";

// From the process's own (UTF-16) environment: the C runtime's copy is in the ANSI code page.
inline std::string env(const char* name) {
    wchar_t value[1024];
    const DWORD n = ::GetEnvironmentVariableW(platform::win32::widen(name).c_str(), value, 1024);
    return n > 0 && n < 1024 ? platform::win32::narrow(std::wstring_view(value, n)) : "";
}

// A child of the tests: this very executable, running only the helper.
inline std::vector<std::string> helper_argv(std::vector<std::string> extra) {
    std::vector<std::string> argv = {platform::executable_path(), "--gtest_filter=ChildHelper.*"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Wine's console host of a console child ended by force stays on after it, holding the child's
// folder and the test runner's output (a job closing used to end it with the child): the hosts
// whose process has gone are ended here.
inline void end_orphaned_console_hosts() {
    platform::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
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
        platform::win32::UniqueHandle process(
            ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, host));
        if (!process) continue;
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 10000);
    }
}

// A scratch folder beyond ASCII for the children to run in, removed with what they left.
class ScratchFolder : public ::testing::Test {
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
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Not the behaviour under test: after a child and its grandchild ended by force, Wine
        // at times keeps the folder busy past any wait; said, and left to the system's cleanup.
        if (ec) std::cerr << "scratch folder kept: " << utf8(dir) << ": " << ec.message() << "\n";
    }
    fs::path dir;
};

}  // namespace test_support
