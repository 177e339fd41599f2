/*
 * Parses the command line against one table of flag specs, each naming the Options field it sets,
 * and builds the help and usage text from the same table. parse_flags calls back with the index of
 * each recognised flag. The help flag is checked first after parsing, so it wins over a bad end or
 * stray operands. Help exits with status 0, and every usage error exits with status 2.
 */
#include "app/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "utils/app_files.h"

namespace app {

namespace {

constexpr const char* DESCRIPTION = "直播伴侣虚拟摄像头自动推流";

struct OptionSpec {
    platform::FlagOption flag;
    const char* help;
    // A pointer to a member of Options; null marks --help, which sets no field.
    bool Options::*field;  // none for --help
};

const std::vector<OptionSpec> OPTIONS = {
    {{"help", 'h'}, "show this help message and exit", nullptr},
    {{"background", 0}, "后台模式（开机自启用）", &Options::background},
    {{"streamer", 0}, "以推流子进程模式运行（内部使用）", &Options::streamer},
    {{"selftest", 0}, "诊断模式（内部使用）", &Options::selftest},
};

std::string label(const OptionSpec& spec) {
    std::string text;
    // For example "-h, --help" for a flag with a short name, and "--background" for one without.
    if (spec.flag.short_name) text = std::string("-") + spec.flag.short_name + ", ";
    return text + "--" + spec.flag.name;
}

std::string usage() {
    std::string text = std::string("usage: ") + utils::PROGRAM_NAME;
    // Lists each flag once, short form where it has one: "usage: NAME [-h] [--background]
    // [--streamer] [--selftest]".
    for (const OptionSpec& spec : OPTIONS)
        text += spec.flag.short_name ? std::string(" [-") + spec.flag.short_name + "]"
                                     : std::string(" [--") + spec.flag.name + "]";
    return text + "\n";
}

void print_help() {
    size_t width = 0;
    // The longest label sets the column; here it is "--background", 12 characters.
    for (const OptionSpec& spec : OPTIONS) width = std::max(width, label(spec).size());
    std::string text = usage() + "\n" + DESCRIPTION + "\n\noptions:\n";
    for (const OptionSpec& spec : OPTIONS) {
        const std::string name = label(spec);
        // Every help text starts two spaces past the longest label; for example "--streamer" (10)
        // gets 12 - 10 + 2 = 4 spaces.
        text += "  " + name + std::string(width - name.size() + 2, ' ') + spec.help + "\n";
    }
    std::fputs(text.c_str(), stdout);
}

Exit usage_error(const std::string& message) {
    std::fprintf(stderr, "%s%s: error: %s\n", usage().c_str(), utils::PROGRAM_NAME,
                 message.c_str());
    return Exit{2};
}

// A truth value as the log's start line writes it.
const char* capitalised_bool(bool b) {
    return b ? "True" : "False";
}

}  // namespace

ParseResult parse_options(int argc, char** argv) {
    std::vector<platform::FlagOption> flags;
    for (const OptionSpec& spec : OPTIONS) flags.push_back(spec.flag);
    Options options;
    bool help = false;
    const platform::ParsedFlags parsed = platform::parse_flags(argc, argv, flags, [&](int index) {
        const OptionSpec& spec = OPTIONS[static_cast<size_t>(index)];
        // Records help and returns false to the parser; no Options field changes.
        if (!spec.field) return !(help = true);
        options.*spec.field = true;
        return true;
    });
    if (help) {
        print_help();
        return Exit{0};
    }
    if (parsed.end == platform::ParsedFlags::End::bad) {
        // Only the usage line is printed here, without a message of its own.
        std::fputs(usage().c_str(), stderr);
        return Exit{2};
    }
    // All operands from the first one on are joined with single spaces into one error, for example
    // "unrecognized arguments: a b".
    if (parsed.first_operand < argc) {
        std::string stray;
        for (int i = parsed.first_operand; i < argc; ++i) {
            if (i > parsed.first_operand) stray += ' ';
            stray += argv[i];
        }
        return usage_error("unrecognized arguments: " + stray);
    }
    return options;
}

std::string options_text(const Options& o) {
    return std::string("{'background': ") + capitalised_bool(o.background) +
           ", 'streamer': " + capitalised_bool(o.streamer) +
           ", 'selftest': " + capitalised_bool(o.selftest) + "}";
}

}  // namespace app
