// libFuzzer target of the command-line parser: the input is split at NUL bytes into arguments,
// and getopt_long's answer is checked against a plain model of the options: unique prefixes
// (an exact name wins), no values, "--" ends the options, -h and --help print the help.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/options.h"

namespace {

constexpr std::array<std::string_view, 4> NAMES = {"background", "streamer", "selftest", "help"};

// The option an argument names, -1 for none or more than one.
int option_named(std::string_view name) {
    int found = -1;
    for (int i = 0; i < static_cast<int>(NAMES.size()); ++i) {
        if (NAMES[i] == name) return i;
        if (NAMES[i].starts_with(name)) found = found == -1 ? i : -2;
    }
    return found < 0 ? -1 : found;
}

app::ParseResult expected(const std::vector<std::string>& args) {
    app::Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") {
            if (i + 1 < args.size()) return app::Exit{2};
            break;
        }
        if (arg.starts_with("--")) {
            const std::string_view name = arg.substr(2);
            const int which = name.find('=') == std::string_view::npos ? option_named(name) : -1;
            if (which < 0) return app::Exit{2};
            if (which == 0) options.background = true;
            if (which == 1) options.streamer = true;
            if (which == 2) options.selftest = true;
            if (which == 3) return app::Exit{0};
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Short options: only -h exists.
            if (arg[1] != 'h') return app::Exit{2};
            return app::Exit{0};
        } else {
            return app::Exit{2};
        }
    }
    return options;
}

bool same(const app::ParseResult& a, const app::ParseResult& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<app::Exit>(&a))
        return x->status == std::get<app::Exit>(b).status;
    const auto& x = std::get<app::Options>(a);
    const auto& y = std::get<app::Options>(b);
    return x.background == y.background && x.streamer == y.streamer && x.selftest == y.selftest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"Framewarden"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) args.push_back(current);
    if (args.size() > 64) return 0;

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const app::ParseResult parsed = app::parse_options(static_cast<int>(args.size()), argv.data());
    if (!same(parsed, expected(args))) {
        std::fprintf(stderr, "parse_options disagrees with the model on:");
        for (const auto& a : args) std::fprintf(stderr, " [%s]", a.c_str());
        std::fprintf(stderr, "\n");
        std::abort();
    }
    return 0;
}
