// getopt_long is in glibc and in mingw-w64's runtime alike.
#include "platform/command_line.h"

#include <getopt.h>

#include <string>

namespace platform {

ParsedFlags parse_flags(int argc, char** argv, const std::vector<FlagOption>& flags,
                        const std::function<bool(int index)>& on_flag) {
    std::vector<option> long_options;
    // "+": stop at the first non-option, so a stray argument is reported, never skipped.
    std::string short_options = "+";
    // Each option's own value, so that getopt tells apart (and finds ambiguous) the prefixes
    // of several: its short name, or a number past every character.
    const auto value_of = [&](size_t i) {
        return flags[i].short_name ? flags[i].short_name : 256 + static_cast<int>(i);
    };
    for (size_t i = 0; i < flags.size(); ++i) {
        long_options.push_back({flags[i].name, no_argument, nullptr, value_of(i)});
        if (flags[i].short_name) short_options += flags[i].short_name;
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    ParsedFlags parsed;
    // getopt keeps its position in globals; 0 restarts it from scratch for every parse.
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) !=
           -1) {
        int found = -1;
        for (size_t i = 0; i < flags.size() && c != '?'; ++i)
            if (value_of(i) == c) found = static_cast<int>(i);
        if (found < 0) {  // getopt has said what was wrong with it
            parsed.end = ParsedFlags::End::bad;
            break;
        }
        if (!on_flag(found)) {
            parsed.end = ParsedFlags::End::stopped;
            break;
        }
    }
    parsed.first_operand = optind;
    return parsed;
}

}  // namespace platform
