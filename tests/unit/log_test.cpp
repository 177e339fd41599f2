/*
 * Tests utils logging. setup_logging appends CR LF lines carrying a timestamp and level to
 * utils::LOG_FILE, and a second call keeps the first configuration. The sink from
 * make_log_file_sink holds entries in memory while its file cannot be opened, then writes a
 * warning with the system's reason followed by the held entries once it can. HeldLog makes that
 * happen by placing a folder where the file goes and later removing it. After removal, the next
 * write, or the logger's destruction, opens the file.
 */
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "utils/app_files.h"
#include "utils/config.h"
#include "utils/log.h"
#include "utils/watched_streamer.h"

namespace {

// Binary mode keeps the CR LF line ends, which the regex requires.
std::string read_log() {
    std::ifstream in(utils::LOG_FILE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logging, LinesAppendInTheFileFormat) {
    std::filesystem::create_directories(utils::LOG_DIR);
    // A prior line lets the test tell appending from truncating.
    std::ofstream(utils::LOG_FILE, std::ios::binary | std::ios::trunc) << "earlier\r\n";

    utils::setup_logging("INFO");
    auto configured = spdlog::default_logger();
    utils::setup_logging("ERROR");  // configured once: changes nothing
    EXPECT_EQ(spdlog::default_logger(), configured);

    // Below INFO, so it must not appear.
    spdlog::debug("not shown");
    spdlog::info("视频 {} ({}x{} @{:.2f}fps)", "a.mp4", 640, 480, 29.97);
    // 10.6 with {:.0f} rounds to 11 in the expected line.
    spdlog::warn("推流心跳超时({:.0f}s)，重启推流器", 10.6);
    spdlog::error("启动推流器失败: {}", "No such file");

    const std::string text = read_log();
    ASSERT_EQ(text.rfind("earlier\r\n", 0), 0u) << "the log is appended to, never truncated";
    // Matches a timestamp with milliseconds after a comma, the level as INFO, WARNING or ERROR,
    // and the message up to CR LF.
    const std::regex line(
        R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[(INFO|WARNING|ERROR)\] ([^\r\n]*)\r\n)");
    std::vector<std::string> messages;
    // Skips the 9 bytes of the seeded line and its CR LF.
    std::string rest = text.substr(9);
    // match_continuous anchors each match at the start of rest, so any stray bytes stop the loop
    // and stay in rest.
    for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous);
         rest = m.suffix())
        messages.push_back("[" + m[2].str() + "] " + m[3].str());
    EXPECT_EQ(rest, "") << "every entry is one CR LF line";
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "[INFO] 视频 a.mp4 (640x480 @29.97fps)",
                            "[WARNING] 推流心跳超时(11s)，重启推流器",
                            "[ERROR] 启动推流器失败: No such file",
                        }));
}

// The log file another program holds without sharing: here a folder stands where the file goes,
// which no platform opens as a file.
class HeldLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starts from nothing each time, with app.log created as a folder so the sink cannot open
        // it.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(file);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Each call makes a new sink on the same file; the pattern drops the timestamp and ends lines
    // with LF, so lines() can compare exact text.
    std::shared_ptr<spdlog::logger> logger() {
        auto logger = std::make_shared<spdlog::logger>(
            "held", utils::make_log_file_sink(utils::utf8_path(file)));
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%l] %v", spdlog::pattern_time_type::local, "\n"));
        return logger;
    }

    std::vector<std::string> lines() const {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Under utils::LOG_DIR and removed again in TearDown.
    const std::filesystem::path dir = utils::fs_path(utils::LOG_DIR) / "held-log-test";
    const std::filesystem::path file = dir / "app.log";
};

TEST_F(HeldLog, EntriesWaitAndComeFirstOnceTheFileOpens) {
    auto log = logger();
    log->info("first");
    log->warn("second");
    // The first two entries could not be written: app.log is still a folder.
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // Once the folder is gone, the next write can open the file.
    std::filesystem::remove(file);
    log->error("third");
    log->info("fourth");
    const auto got = lines();
    ASSERT_EQ(got.size(), 5u);
    // The first line must be a warning that 2 entries were held, followed by the system's reason;
    // the held entries then come in order ahead of the new ones.
    EXPECT_EQ(got[0].rfind("[warning] 日志文件曾无法打开，其间暂存的 2 条记录补写于下: ", 0), 0u)
        << got[0];
    EXPECT_GT(got[0].size(),
              std::string("[warning] 日志文件曾无法打开，其间暂存的 2 条记录补写于下: ").size())
        << "the system's reason";
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              (std::vector<std::string>{"[info] first", "[warning] second", "[error] third",
                                        "[info] fourth"}));
}

TEST_F(HeldLog, WhatWaitsIsBoundedAndWrittenAtTheEndWhenTheFileOpensByThen) {
    const std::string entry(1000, 'x');
    {
        auto log = logger();
        // 1100 entries of over 1000 bytes each exceed what the sink holds, so some are dropped.
        for (int i = 0; i < 1100; ++i) log->info("{} {}", i, entry);
        std::filesystem::remove(file);
    }  // nothing logged after the file was freed: written as the sink goes
    const auto got = lines();
    ASSERT_GT(got.size(), 1000u);
    // Every line except the warning is a kept entry. Keeping fewer than 1100 shows the bound, and
    // the warning must name both the kept and the dropped count.
    const size_t kept = got.size() - 1;
    EXPECT_LT(kept, 1100u);
    EXPECT_NE(got[0].find("其间暂存的 " + std::to_string(kept) + " 条记录补写于下（另有 " +
                          std::to_string(1100 - kept) + " 条因暂存已满而丢失）: "),
              std::string::npos)
        << got[0];
    // The earliest kept, in order.
    for (size_t i = 0; i < kept; ++i)
        EXPECT_EQ(got[i + 1], "[info] " + std::to_string(i) + " " + entry);
}

}  // namespace
