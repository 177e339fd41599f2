#include "utils/autostart.h"

#include <spdlog/spdlog.h>

#include "platform/autostart.h"
#include "utils/app_files.h"

namespace utils {

namespace {

// The name of the logon entry: the Run key's value, the autostart file's stem.
constexpr const char* AUTO_START_NAME = PROGRAM_NAME;

// The command the entry runs, as the platform keeps it. Throws std::invalid_argument when the
// path cannot be expressed there.
std::string auto_start_command() {
    return platform::autostart_command({EXE_PATH, "--background"});
}

}  // namespace

bool auto_start_enabled() {
    return platform::autostart_enabled(AUTO_START_NAME);
}

std::optional<std::string> auto_start_entry_file() {
    return platform::autostart_entry_file(AUTO_START_NAME);
}

void set_auto_start(bool enable) {
    try {
        if (enable) {
            platform::enable_autostart(AUTO_START_NAME, auto_start_command());
        } else {
            platform::disable_autostart(AUTO_START_NAME);
        }
    } catch (const std::exception& e) {
        spdlog::error("设置开机自启失败: {}", e.what());
    }
}

}  // namespace utils
