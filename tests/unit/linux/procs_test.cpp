// The Linux process scan and the process test of detection against real processes.
#ifdef __linux__

#include "platform/procs.h"

#include <gtest/gtest.h>

#include <optional>

#include "linux_test_support.h"
#include "platform/executable.h"
#include "utils/detection.h"

namespace {

using namespace test_support;
using utils::JsonArray;

struct Seen {
    std::string name;
    std::string path;
};

// The first process the scan shows whose path is `path`.
std::optional<Seen> scan_for_path(const std::string& path) {
    std::optional<Seen> seen;
    platform::find_process([&](const platform::ProcessInfo& p) {
        if (p.path != path) return false;
        seen = Seen{std::string(p.name), std::string(p.path)};
        return true;
    });
    return seen;
}

fs::path u8path(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z'...); 0 when it cannot be read.
char proc_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), {}};
    const auto end = text.rfind(") ");
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

TEST(ProcessScan, ShowsEachProcessesNameAndPath) {
    TempDir dir;
    const std::string tmp = utf8(dir.path);
    struct Case {
        const char* what;
        std::string exe;    // relative to the temporary folder
        std::string argv0;  // empty: the executable's path
        std::string name;   // expected
        std::string path;   // expected; empty: the executable's path
    };
    const std::vector<Case> cases = {
        {"plain", "LivePartner.exe", "", "LivePartner.exe", ""},
        {"Chinese folder", "直播伴侣/sleep", "", "sleep", ""},
        {"longer than comm's 15 bytes", "livepartner.exe.backup-copy", "",
         "livepartner.exe.backup-copy", ""},
        {"the executable's name, whatever the command line says", "LivePartnerLongName.exe",
         "renamed", "LivePartnerLongName.exe", ""},
        {"Wine: a Windows path in the command line", "wine/wine64",
         "Z:\\" + tmp.substr(1) + "\\Program Files\\直播伴侣\\LivePartner2.exe", "LivePartner2.exe",
         "Z:\\" + tmp.substr(1) + "\\Program Files\\直播伴侣\\LivePartner2.exe"},
        {"Wine: a Unix path in the command line", "wine-loader/wine",
         tmp + "/win/Program Files/直播伴侣/LivePartnerLongName.exe", "LivePartnerLongName.exe",
         tmp + "/win/Program Files/直播伴侣/LivePartnerLongName.exe"},
    };
    for (const Case& c : cases) {
        const fs::path exe = copy_of_sleep(dir.path / u8path(c.exe));
        TestProcess process(exe, {c.argv0.empty() ? utf8(exe) : c.argv0, "60"});
        ASSERT_GT(process.pid, 0) << c.what;
        const std::string expected_path = c.path.empty() ? utf8(exe) : c.path;
        const std::optional<Seen> seen = scan_for_path(expected_path);
        ASSERT_TRUE(seen) << c.what;
        EXPECT_EQ(seen->name, c.name) << c.what;
    }
}

TEST(ProcessScan, StopsWhenTheVisitorSaysSo) {
    int visited = 0;
    EXPECT_TRUE(platform::find_process([&](const platform::ProcessInfo&) {
        ++visited;
        return true;
    }));
    EXPECT_EQ(visited, 1);

    visited = 0;
    EXPECT_FALSE(platform::find_process([&](const platform::ProcessInfo&) {
        ++visited;
        return false;
    }));
    // At least this process and its parent.
    EXPECT_GE(visited, 2);
}

TEST(ProcessScan, GivesThisProcessAndKernelThreads) {
    const std::string own = platform::executable_path();
    EXPECT_TRUE(scan_for_path(own));
    // kthreadd (pid 2) and the other kernel threads have no executable, so neither its name
    // nor a path.
    bool kernel_thread = false;
    platform::find_process([&](const platform::ProcessInfo& p) {
        kernel_thread = p.name.empty() && p.path.empty();
        return kernel_thread;
    });
    EXPECT_TRUE(kernel_thread);
}

// Keywords unique to this run, so that partner copies of other tests running at the same time
// cannot answer for ours.
std::string token() {
    return "p" + std::to_string(::getpid()) + "x" + std::to_string(::time(nullptr));
}

TEST(PartnerProcess, FindsAPartnerByNameOrPathUntilItEnds) {
    TempDir dir;
    const std::string t = token();
    const fs::path by_name = copy_of_sleep(dir.path / ("LivePartner-" + t + ".exe"));
    const fs::path by_folder = copy_of_sleep(dir.path / u8path("直播伴侣" + t) / "sleep");

    EXPECT_FALSE(utils::is_process_running(JsonArray{"livepartner-" + t + ".exe"}));
    TestProcess partner(by_name, {utf8(by_name), "60"});
    EXPECT_TRUE(utils::is_process_running(JsonArray{"LIVEPARTNER-" + t + ".EXE"}));
    EXPECT_TRUE(utils::is_process_running(JsonArray{"nothing-" + t, "  livepartner-" + t + " "}));
    EXPECT_FALSE(utils::is_process_running(JsonArray{"直播伴侣" + t}));

    TestProcess in_folder(by_folder, {utf8(by_folder), "60"});
    EXPECT_TRUE(utils::is_process_running(JsonArray{"直播伴侣" + t}));

    partner.end();
    EXPECT_FALSE(utils::is_process_running(JsonArray{"livepartner-" + t + ".exe"}));
}

TEST(ProcessRunning, WhileTheIdIsTaken) {
    EXPECT_TRUE(platform::process_running(::getpid()));
    pid_t child = -1;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(platform::process_running(child));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Ended, not yet reaped: the id is still its own.
    ASSERT_TRUE(wait_until([&] { return proc_state(child) == 'Z'; }));
    EXPECT_TRUE(platform::process_running(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(platform::process_running(child));
    // Ids that name process groups, not processes.
    EXPECT_FALSE(platform::process_running(0));
    EXPECT_FALSE(platform::process_running(-1));
}

TEST(PartnerProcess, ThisProgramIsNeverThePartner) {
    // The application folder's path carries the keyword, as a folder named 直播伴侣 would.
    EXPECT_FALSE(utils::is_process_running(JsonArray{platform::executable_path()}));
}

}  // namespace

#endif
