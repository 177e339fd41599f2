// The command line: the program's options, its help and its usage errors.
#pragma once

#include <string>
#include <variant>

namespace app {

struct Options {
    bool background = false;
    bool streamer = false;
    bool selftest = false;
};

// What the command line asks for: options to run with, or an exit with this status
// (after help or a usage error, already printed).
struct Exit {
    int status;
};
using ParseResult = std::variant<Options, Exit>;

// Parses argv with unique-prefix abbreviations; prints help or usage errors itself.
ParseResult parse_options(int argc, char** argv);

// The options as the log's start line shows them: quoted names, capitalised truth values,
// {'background': True, 'streamer': False, 'selftest': False}
std::string options_text(const Options& options);

}  // namespace app
