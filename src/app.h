// The entry and its modes: options, the tray application, the self-test.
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

// {'background': True, 'streamer': False, 'selftest': False}
std::string options_text(const Options& options);

// The whole program; returns the process's exit status.
int main(int argc, char** argv);

}  // namespace app
