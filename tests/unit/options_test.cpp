/*
 * Feeds tables of arguments to app::parse_options and checks what comes back: either the parsed
 * flags, rendered by app::options_text, or the exit status it asks for. It then checks that the
 * help text names every option. Parsing may print usage or errors, so every call captures and
 * drops both output streams.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Puts the program name in front as argv[0] and ends argv with a null pointer, as a real command
// line has. The pointers point into args, which is not resized after they are taken.
app::ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "Framewarden");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = app::parse_options(static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return result;
}

struct Case {
    std::vector<std::string> args;
    const char* parsed;  // options_text, or "exit N"
};

TEST(Options, Table) {
    // Unique prefixes are accepted (--stream, --self, --b) and repeated flags change nothing. An
    // ambiguous prefix, a value, -s or any positional word gives exit 2. A lone -- ends the
    // options, so any word after it is a stray. Help wins with exit 0, even after other flags.
    const Case cases[] = {
        {{}, "{'background': False, 'streamer': False, 'selftest': False}"},
        {{"--background"}, "{'background': True, 'streamer': False, 'selftest': False}"},
        {{"--stream"}, "{'background': False, 'streamer': True, 'selftest': False}"},
        {{"--self", "--b"}, "{'background': True, 'streamer': False, 'selftest': True}"},
        {{"--streamer", "--selftest", "--streamer"},
         "{'background': False, 'streamer': True, 'selftest': True}"},
        {{"--s"}, "exit 2"},  // fits --streamer and --selftest
        {{"--streamers"}, "exit 2"},
        {{"--streamer=1"}, "exit 2"},  // flags take no value
        {{"-s"}, "exit 2"},
        {{"stray"}, "exit 2"},
        {{"--streamer", "stray"}, "exit 2"},
        {{"stray", "--streamer"}, "exit 2"},
        {{"--"}, "{'background': False, 'streamer': False, 'selftest': False}"},
        {{"--", "--streamer"}, "exit 2"},
        {{"-h"}, "exit 0"},
        {{"--he"}, "exit 0"},
        {{"--streamer", "--help"}, "exit 0"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        const std::string got = std::holds_alternative<app::Exit>(result)
                                    ? "exit " + std::to_string(std::get<app::Exit>(result).status)
                                    : app::options_text(std::get<app::Options>(result));
        std::string args;
        for (const auto& a : c.args) args += a + " ";
        EXPECT_EQ(got, c.parsed) << args;
    }
}

TEST(Options, HelpShowsDescriptionAndEveryOption) {
    std::string arg0 = "Framewarden", arg1 = "--help";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    testing::internal::CaptureStdout();
    app::parse_options(2, argv);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* text :
         {"直播伴侣虚拟摄像头自动推流", "--background", "后台模式（开机自启用）", "--streamer",
          "以推流子进程模式运行（内部使用）", "--selftest", "诊断模式（内部使用）"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

}  // namespace
