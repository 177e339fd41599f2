#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "utils/app_files.h"
#include "utils/config.h"
#include "utils/log.h"
#include "utils/supervision.h"

namespace {

std::string read_log() {
    std::ifstream in(utils::LOG_FILE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logging, LinesAppendInTheFileFormat) {
    std::filesystem::create_directories(utils::LOG_DIR);
    std::ofstream(utils::LOG_FILE, std::ios::binary | std::ios::trunc) << "earlier\r\n";

    utils::setup_logging("INFO");
    auto configured = spdlog::default_logger();
    utils::setup_logging("ERROR");  // configured once: changes nothing
    EXPECT_EQ(spdlog::default_logger(), configured);

    spdlog::debug("not shown");
    spdlog::info("视频 {} ({}x{} @{:.2f}fps)", "a.mp4", 640, 480, 29.97);
    spdlog::warn("推流心跳超时({:.0f}s)，重启推流器", 10.6);
    spdlog::error("启动推流器失败: {}", "No such file");

    const std::string text = read_log();
    ASSERT_EQ(text.rfind("earlier\r\n", 0), 0u) << "the log is appended to, never truncated";
    const std::regex line(
        R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[(INFO|WARNING|ERROR)\] ([^\r\n]*)\r\n)");
    std::vector<std::string> messages;
    std::string rest = text.substr(9);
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

}  // namespace
