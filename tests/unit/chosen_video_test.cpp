#include "app/chosen_video.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::utf8_path;

TEST(ChosenVideo, OnlyAnExistingRegularFileNamedInUtf8IsTaken) {
    const test_support::TempDir dir;
    const std::string base = test_support::utf8(dir.path) + "/";
    const auto make = [&](const std::string& name) {
        std::ofstream(utf8_path(base + name)) << "x";
    };
    fs::create_directories(utf8_path(base + "folder.mp4"));
    make("第一期 clip.MP4");
    const std::string not_utf8 = "文件名不是 UTF-8 编码，config.json 无法保存它，请先重命名文件";
    struct Case {
        std::string name;
        std::optional<std::string> refusal;
    };
    std::vector<Case> cases = {
        {"第一期 clip.MP4", std::nullopt}, {"missing.mp4", "文件不存在"},
        {"folder.mp4", "不是普通文件"},    {"bad\xFF.mp4", not_utf8},
        {"\xC0\xAF.mp4", not_utf8},      // an overlong "/"
        {"\xE6\x96.mp4", not_utf8},      // a sequence cut short
        {"\xF4\x90\x80\x80", not_utf8},  // beyond U+10FFFF
    };
#ifndef _WIN32
    // Names a Linux file system holds and Windows' does not: a surrogate (config.json keeps it as
    // an escape), bytes that are not UTF-8; and links, followed.
    make("a\xED\xB3\xBF.mp4");
    make("bad\xFF.mp4");
    fs::create_symlink(base + "第一期 clip.MP4", base + "link.mp4");
    fs::create_symlink(base + "gone.mp4", base + "dangling.mp4");
    cases.insert(cases.end(), {{"a\xED\xB3\xBF.mp4", std::nullopt},
                               {"link.mp4", std::nullopt},
                               {"dangling.mp4", "文件不存在"}});
#endif
    for (const Case& c : cases) EXPECT_EQ(app::video_refusal(base + c.name), c.refusal) << c.name;
}

}  // namespace
