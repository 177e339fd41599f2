// The XDG autostart entry: its Exec line read back by GLib, which session managers use.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/autostart.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the NUL separators and line ends byte for byte, as the Exec-line and argv
// comparisons need.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a fresh folder under /tmp and points XDG_CONFIG_HOME into it, so entries are
// written to root/config/autostart and never to the user's own autostart folder.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, so the pattern must be a writable array; after
        // the call it holds the created folder's path.
        char pattern[] = "/tmp/fw-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = fs::path(pattern);
        // The previous value, or its absence, is copied here before setenv below can replace it,
        // so TearDown can put the environment back exactly.
        const char* old = ::getenv("XDG_CONFIG_HOME");
        if (old) saved_config_home = old;
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    // Runs even when a test fails part way, so the environment and the folder tree never outlive
    // one test.
    void TearDown() override {
        if (saved_config_home) {
            ::setenv("XDG_CONFIG_HOME", saved_config_home->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        // The root's own permission bits are reset to owner_all before remove_all walks the tree.
        fs::permissions(root, fs::perms::owner_all);
        fs::remove_all(root);
    }

    // A program that writes its own argv, NUL-separated, to `out`.
    fs::path make_recorder(const std::string& folder, const fs::path& out) {
        // The recorder lives in a folder named by the test case, so the folder's odd characters
        // end up in the program path that the Exec line must quote.
        const fs::path dir = root / "apps" / folder;
        fs::create_directories(dir);
        const fs::path program = dir / "Framewarden";
        // printf writes $0 and every argument each followed by a NUL, first into out.tmp and then
        // renamed onto out, so out only ever appears complete and the poll in launch_and_record
        // never reads half a file.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << out.string()
                               << ".tmp' && mv '" << out.string() << ".tmp' '" << out.string()
                               << "'\n";
        // owner_all adds the execute bit, without which GLib could not start the script.
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    // Set in SetUp and removed in TearDown.
    fs::path root;
    // Empty when XDG_CONFIG_HOME was unset before the test, so TearDown unsets it instead of
    // setting it.
    std::optional<std::string> saved_config_home;
};

// Parses the entry with GLib as a session manager would, launches it, waits up to ten seconds for
// the recorder's file and splits it back into the argv the program received.
std::vector<std::string> launch_and_record(const std::string& entry, const fs::path& out) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) throw std::runtime_error("GLib refused the entry");
    GError* error = nullptr;
    // No files and no launch context are passed; on failure GLib sets error, which is freed after
    // its message is copied.
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    // Released before the result is checked so the throwing path does not leak the info.
    g_object_unref(info);
    if (!launched) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("launch failed: " + message);
    }
    // Launching returns once the process is spawned, not when it has run, hence the polling for
    // the recorder's file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> argv;
    std::string text = read_all(out);
    // Each argument ends in a NUL, so "a\0b\0" splits into {"a", "b"}; a file that never appeared
    // reads as empty and gives an empty argv, which fails the comparison.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        argv.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

// Each folder name holds characters that quoting, a shell or the desktop-entry escape rules treat
// specially; the command must pass from enable_autostart through GLib's parsing to exec with argv
// unchanged.
TEST_F(Autostart, ExecLineRoundTripsThroughGLibExactly) {
    const std::string folders[] = {
        "plain",          "with space",  "double\"quote",      "single'quote",
        "dollar$HOME",    "back\\slash", "two\\\\backslashes", "`tick` ~;&|*?#()<>",
        "直播 伴侣 工具", "tab\there",   "new\nline",          "ends with backslash\\",
    };
    int n = 0;
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        // A separate output file per case keeps an earlier run's argv from being read as this
        // one's.
        const fs::path out = root / ("argv" + std::to_string(n++));
        const fs::path program = make_recorder(folder, out);
        const std::string command = platform::autostart_command({program.string(), "--background"});
        // Each enable rewrites the same Framewarden.desktop entry.
        platform::enable_autostart("Framewarden", command);
        const std::string entry = platform::autostart_entry_path("Framewarden");
        EXPECT_EQ(entry, (root / "config" / "autostart" / "Framewarden.desktop").string());
        // The command appears on its own Exec line exactly as autostart_command produced it.
        EXPECT_NE(read_all(entry).find("\nExec=" + command + "\n"), std::string::npos);
        const auto argv = launch_and_record(entry, out);
        EXPECT_EQ(argv, (std::vector<std::string>{program.string(), "--background"}));
    }
}

// A '%' anywhere, '=' in the program path, control characters, invalid UTF-8, an empty program and
// an empty argv must all throw invalid_argument rather than be written.
TEST_F(Autostart, PathsThatCannotBeKeptAreRefused) {
    const std::vector<std::string> refused[] = {
        {"/opt/100%/Framewarden", "--background"},
        {"/opt/a=b/Framewarden", "--background"},
        {"/opt/ok/Framewarden", "50%"},
        {"/opt/bell\a/Framewarden"},
        {"/opt/\xff\xfe/Framewarden"},
        {""},
        {},
    };
    for (const auto& argv : refused) {
        // argv[0] is printed only when there is one, since the last case is empty.
        EXPECT_THROW(platform::autostart_command(argv), std::invalid_argument)
            << (argv.empty() ? "(empty)" : argv[0]);
    }
    // "=" only matters in the program path.
    EXPECT_EQ(platform::autostart_command({"/opt/ok/Framewarden", "--x=1"}),
              "/opt/ok/Framewarden --x=1");
}

// Enabled means the entry file exists; enabling twice replaces it rather than adding another, and
// disabling a missing entry does not throw.
TEST_F(Autostart, ExistenceAloneMeansOnAndDisablingTwiceIsNoError) {
    EXPECT_FALSE(platform::autostart_enabled("Framewarden"));
    EXPECT_NO_THROW(platform::disable_autostart("Framewarden"));

    // Whatever the entry holds, even nothing.
    const fs::path dir = root / "config" / "autostart";
    fs::create_directories(dir);
    // An empty file is enough to read as enabled.
    std::ofstream(dir / "Framewarden.desktop") << "";
    EXPECT_TRUE(platform::autostart_enabled("Framewarden"));

    platform::enable_autostart("Framewarden", "/opt/a/Framewarden --background");
    platform::enable_autostart("Framewarden", "/opt/b/Framewarden --background");
    // Exactly one file after two enables, and it holds the second command.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_NE(
        read_all(dir / "Framewarden.desktop").find("\nExec=/opt/b/Framewarden --background\n"),
        std::string::npos);

    // Disabling twice: the second call finds nothing and must still not throw.
    platform::disable_autostart("Framewarden");
    EXPECT_FALSE(platform::autostart_enabled("Framewarden"));
    EXPECT_NO_THROW(platform::disable_autostart("Framewarden"));
}

// An entry in a folder the user cannot write must read as off.
TEST_F(Autostart, EntryTheUserCannotChangeReadsAsOff) {
    platform::enable_autostart("Framewarden", "/opt/a/Framewarden --background");
    const fs::path dir = root / "config" / "autostart";
    ASSERT_TRUE(platform::autostart_enabled("Framewarden"));

    // Without root the permission bits bind directly, so making the folder read-only is enough.
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(platform::autostart_enabled("Framewarden"));
        // Write access is restored so TearDown can remove the entry.
        fs::permissions(dir, fs::perms::owner_all);
        return;
    }
    // Root may write anywhere: ask as an unprivileged user who can read but not write the folder.
    for (const fs::path& p : {root, root / "config", dir})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // As root the check runs in a forked child that drops to uid and gid 65534; the exit code
    // carries the answer: 0 off, 1 on, 3 privileges not dropped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first because after setuid drops root the process can no longer
        // change its gid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(platform::autostart_enabled("Framewarden") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child ends with _exit, so only the parent runs the fixture's TearDown.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read as on; 3: could not drop privileges";
}

}  // namespace
