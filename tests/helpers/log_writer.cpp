// Appends entries to the app.log of this executable's folder through utils::setup_logging, as
// fast as it can, for the test of two processes logging at once.
//
//   fw_log_writer NAME COUNT
//
// Entry i reads "写入者 NAME 第 i 条 " followed by a run of the letter x: 20 letters usually, and
// every 100th entry 9000, longer than a stdio buffer.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "utils/log.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fw_log_writer NAME COUNT\n");
        return 2;
    }
    const std::string name = argv[1];
    const long count = std::stol(argv[2]);
    utils::setup_logging("INFO");
    const std::string short_tail(20, 'x'), long_tail(9000, 'x');
    for (long i = 0; i < count; ++i)
        spdlog::info("写入者 {} 第 {} 条 {}", name, i, i % 100 == 99 ? long_tail : short_tail);
    return 0;
}
