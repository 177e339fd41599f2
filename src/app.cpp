#include "app.h"

#include <getopt.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>

#include "streamer.h"
#include "utils.h"

namespace app {

namespace {

constexpr const char* PROGRAM = "Framewarden";
constexpr const char* DESCRIPTION = "直播伴侣虚拟摄像头自动推流";
constexpr const char* USAGE = "usage: Framewarden [-h] [--background] [--streamer] [--selftest]\n";

void print_help() {
    std::printf(
        "%s\n%s\n\n"
        "options:\n"
        "  -h, --help    show this help message and exit\n"
        "  --background  后台模式（开机自启用）\n"
        "  --streamer    以推流子进程模式运行（内部使用）\n"
        "  --selftest    诊断模式（内部使用）\n",
        USAGE, DESCRIPTION);
}

Exit usage_error(const std::string& message) {
    std::fprintf(stderr, "%s%s: error: %s\n", USAGE, PROGRAM, message.c_str());
    return Exit{2};
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

int run_default_mode(const Options& options) {
    spdlog::info("启动参数: {}", options_text(options));
    std::fprintf(stderr, "Framewarden: 托盘模式尚未提供\n");
    return 0;
}

}  // namespace

ParseResult parse_options(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"background", no_argument, nullptr, 'b'},
        {"streamer", no_argument, nullptr, 's'},
        {"selftest", no_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // getopt keeps its position in globals; 0 restarts it from scratch for every parse.
    optind = 0;
    opterr = 1;
    int c;
    // "+": stop at the first non-option, so a stray argument is reported, never skipped.
    while ((c = getopt_long(argc, argv, "+h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
            case 'b': options.background = true; break;
            case 's': options.streamer = true; break;
            case 't': options.selftest = true; break;
            case 'h': print_help(); return Exit{0};
            default:  // getopt has said what was wrong with it
                std::fputs(USAGE, stderr);
                return Exit{2};
        }
    }
    if (optind < argc) {
        std::string stray;
        for (int i = optind; i < argc; ++i) {
            if (i > optind) stray += ' ';
            stray += argv[i];
        }
        return usage_error("unrecognized arguments: " + stray);
    }
    return options;
}

std::string options_text(const Options& o) {
    return std::string("{'background': ") + py_bool(o.background) + ", 'streamer': " +
           py_bool(o.streamer) + ", 'selftest': " + py_bool(o.selftest) + "}";
}

int main(int argc, char** argv) {
    const ParseResult parsed = parse_options(argc, argv);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;
    const Options& options = std::get<Options>(parsed);

    try {
        if (options.selftest) {
            std::fprintf(stderr, "Framewarden: 诊断模式尚未提供\n");
            return 1;
        }
        utils::setup_logging("INFO");
        if (options.streamer) return streamer::main();
        return run_default_mode(options);
    } catch (const std::exception& e) {
        // Nothing below handled it: say so wherever it can still be seen.
        if (spdlog::default_logger_raw()) spdlog::error("程序异常退出: {}", e.what());
        std::fprintf(stderr, "Framewarden: %s\n", e.what());
        return 1;
    }
}

}  // namespace app
