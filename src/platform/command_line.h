// Reading a command line's long options as GNU getopt_long does: unique prefixes taken,
// ambiguous or unknown ones reported on standard error under the program's name.
#pragma once

#include <functional>
#include <vector>

namespace platform {

// An option without a value: "--name", and "-short" too when `short_name` is not 0.
struct FlagOption {
    const char* name;
    char short_name;
};

// How reading the options ended.
struct ParsedFlags {
    enum class End {
        operands,  // at the end of argv or at its first argument that is not an option
        stopped,   // `on_flag` asked to stop
        bad,       // at an unknown or ambiguous option, reported with argv[0]
    };
    End end = End::operands;
    int first_operand = 0;  // where the arguments that are not options begin
};

// Reads argv[1...], calling `on_flag` with each option's index in `flags` in command-line order
// until it returns false. May be called any number of times. Main thread.
ParsedFlags parse_flags(int argc, char** argv, const std::vector<FlagOption>& flags,
                        const std::function<bool(int index)>& on_flag);

}  // namespace platform
