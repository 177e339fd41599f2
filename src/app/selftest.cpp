/*
 * Runs the diagnostic mode. It appends a progress line with a timestamp to selftest.txt in the log
 * folder, then brings up each component in a fixed order and appends "import <name> ok" after each
 * one. The first component that throws ends the run with status 1 and a message on stderr, so the
 * file's last line names the last component that came up. "done" and status 0 follow only when
 * every component came up.
 */
#include "app/selftest.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/dialog.h"
#include "platform/executable.h"
#include "platform/procs.h"
#include "platform/tray.h"
#include "utils/app_files.h"
#include "utils/files.h"

namespace fs = std::filesystem;

namespace app {

namespace {

const char* const SELFTEST_FILE = "selftest.txt";

// One progress line: the time, then the step. The steps' words are fixed ("start built=True
// stderr=...", "import <component> ok", "done"): what a reader of the file looks for.
void append_progress(const std::string& step) {
    char stamp[16];
    const std::time_t now = std::time(nullptr);
    // The 16-byte buffer holds "HH:MM:SS" and its terminating NUL.
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    utils::append_file(utils::path_in(utils::LOG_DIR, SELFTEST_FILE),
                       std::string(stamp) + ' ' + step + utils::EOL);
}

}  // namespace

int selftest(StreamerLink streamer) {
    // The log folder must exist before the first append; this overload throws
    // std::filesystem::filesystem_error when it cannot be created.
    fs::create_directories(utils::fs_path(utils::LOG_DIR));
    append_progress(std::string("start built=True stderr=") +
                    (platform::has_stderr() ? "present" : "none"));

    struct Component {
        std::string name;
        std::function<void()> bring_up;
    };
    const Component components[] = {
        {std::string("libavcodec ") + stream_contract::COMMON_CODECS,
         [streamer] { streamer().probe_video_input(); }},
        {"libavutil", [streamer] { streamer().probe_frames(); }},
        {"vcam", [streamer] { streamer().camera_installed(std::nullopt, std::nullopt); }},
        {"procs",
         [] {
             // Counts the processes whose name could be read; when none could, the step fails.
             int seen = 0;
             platform::find_process([&seen](const platform::ProcessInfo& process) {
                 seen += !process.name.empty();
                 return false;
             });
             if (seen == 0) throw std::runtime_error("no process could be read");
         }},
        {"tray", platform::probe_tray},
        {"dialog", platform::probe_dialog},
    };
    for (const Component& component : components) {
        try {
            // Only std::exception is caught here; a component passes by returning normally.
            component.bring_up();
        } catch (const std::exception& e) {
            // Logging stays off in this mode; the progress file names the last component up.
            std::fprintf(stderr, "%s: 诊断失败: %s: %s\n", utils::PROGRAM_NAME,
                         component.name.c_str(), e.what());
            return 1;
        }
        append_progress(std::string("import ") + component.name + " ok");
    }
    append_progress("done");
    return 0;
}

}  // namespace app
