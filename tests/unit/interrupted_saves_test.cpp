// What interrupted saves leave behind, removed once the process that was saving has ended.
#include "utils/interrupted_saves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_folder_test.h"
#include "platform/child.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/parent_process.h"
#include "test_support.h"
#include "utils/app_files.h"

namespace fs = std::filesystem;

namespace {

// Names the file while whose existence the helper process below stays.
const char* const STAY_WHILE_VAR = "FW_STAY_WHILE";

// Not a test on its own: the body of the process that InterruptedSaves.GoOnceTheirProcessEnded
// starts, which stays until its file has gone, at most a minute.
TEST(SavingProcess, StaysWhileItsFileIsThere) {
    const char* file = std::getenv(STAY_WHILE_VAR);
    if (!file) GTEST_SKIP() << "a helper of InterruptedSaves";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The application folder without config.json, its log captured.
class InterruptedSaves : public test_support::AppFolderTest {};

TEST_F(InterruptedSaves, GoOnceTheirProcessEnded) {
    const std::string stay = utils::path_in(utils::APP_DIR, "stay");
    test_support::write_all(stay, "");
    platform::ChildHandle saver =
        platform::spawn_child({platform::executable_path(), "--gtest_filter=SavingProcess.*"},
                              utils::APP_DIR, {std::string(STAY_WHILE_VAR) + "=" + stay});
    const int pid = platform::child_pid(*saver);
    // config.json, and a file the program saves in a folder it shares with other programs (as
    // the logon entry's), each with names like its temporary files that the program never
    // writes, none of them removed.
    const std::string elsewhere = utils::path_in(utils::APP_DIR, "shared folder");
    fs::create_directory(utils::fs_path(elsewhere));
    struct Saved {
        std::string path;
        std::string theirs, own;
        std::vector<std::string> others;
    };
    std::vector<Saved> saved;
    for (const std::string& path :
         {utils::CONFIG_PATH, utils::path_in(elsewhere, "Framewarden.desktop")}) {
        const std::string p = std::to_string(pid);
        const std::string folder = utils::utf8_path(utils::fs_path(path).parent_path());
        saved.push_back(
            {path,
             platform::save_temporary_path(path, pid),
             platform::save_temporary_path(path, platform::own_pid()),
             {path + ".tmp", path + ".tmpx", path + ".tmp0", path + ".tmp0" + p,
              path + ".tmp" + p + ".bak", path + ".tmp-" + p, path + ".new" + p,
              utils::path_in(folder, "other.json.tmp" + p), path + ".tmp" + p + "0000000000"}});
    }
    for (const Saved& s : saved) {
        for (const std::string& path : s.others) test_support::write_all(path, "{");
        test_support::write_all(s.path, "{}");
        test_support::write_all(s.theirs, "{\"video_path\": ");
        // Ours by its name but a folder: no save leaves one.
        fs::create_directory(utils::fs_path(s.own));
    }

    // A save of a running process may be under way.
    for (const Saved& s : saved) {
        utils::remove_interrupted_saves_of(s.path);
        EXPECT_TRUE(fs::exists(utils::fs_path(s.theirs))) << s.theirs;
        EXPECT_TRUE(fs::is_directory(utils::fs_path(s.own))) << s.own;
    }
    EXPECT_EQ(log.str(), "");

    fs::remove(utils::fs_path(stay));
    ASSERT_TRUE(platform::wait_child(*saver, 60));
    std::vector<std::string> expected;
    for (const Saved& s : saved) {
        fs::remove(utils::fs_path(s.own));
        test_support::write_all(s.own, "{");
        utils::remove_interrupted_saves_of(s.path);
        EXPECT_FALSE(fs::exists(utils::fs_path(s.theirs))) << s.theirs;
        EXPECT_FALSE(fs::exists(utils::fs_path(s.own))) << s.own;
        for (const std::string& path : s.others) {
            EXPECT_TRUE(fs::exists(utils::fs_path(path))) << path;
            fs::remove(utils::fs_path(path));
        }
        EXPECT_EQ(test_support::read_all(s.path), "{}");
        expected.push_back("[info] 已删除中断的保存留下的临时文件: " + s.own);
        expected.push_back("[info] 已删除中断的保存留下的临时文件: " + s.theirs);
    }
    // A folder not made yet holds nothing to remove, and that is no warning.
    utils::remove_interrupted_saves_of(utils::path_in(elsewhere + "-none", "Framewarden.desktop"));
    fs::remove_all(utils::fs_path(elsewhere));

    std::vector<std::string> lines;
    std::istringstream in(log.str());
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) line.pop_back();  // the log's line end on Windows
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

}  // namespace
