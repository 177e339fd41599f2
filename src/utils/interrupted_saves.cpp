#include "utils/interrupted_saves.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/camera_mode.h"
#include "platform/files.h"
#include "platform/parent_process.h"
#include "platform/procs.h"
#include "utils/app_files.h"
#include "utils/autostart.h"

namespace fs = std::filesystem;

namespace utils {

namespace {

// The process whose save of `saved` writes the file `name` of its folder; none for any other
// file.
std::optional<int> saving_process(const std::string& saved, const std::string& name) {
    const size_t digits = name.find_last_not_of("0123456789") + 1;
    int pid = 0;
    const char* end = name.data() + name.size();
    // 0 is no process of the program's (the system's idle process, a process group).
    if (digits == name.size() || std::from_chars(name.data() + digits, end, pid).ptr != end ||
        pid < 1)
        return std::nullopt;
    // The platform's own name for it, so that "config.json.tmp007" or "x.tmp7" is never taken.
    if (name != file_name(platform::save_temporary_path(saved, pid))) return std::nullopt;
    return pid;
}

}  // namespace

void remove_interrupted_saves_of(const std::string& saved) {
    try {
        const fs::path folder = fs_path(saved).parent_path();
        std::error_code missing;
        if (!fs::exists(folder, missing) && !missing) return;
        const int own = platform::own_pid();
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::optional<int> pid =
                saving_process(saved, utf8_path(entry.path().filename()));
            std::error_code ec;
            // A save writes a plain file: a folder or a link of that name is someone else's.
            if (!pid || entry.symlink_status(ec).type() != fs::file_type::regular) continue;
            if (*pid != own && platform::process_running(*pid)) continue;
            const std::string path = utf8_path(entry.path());
            if (fs::remove(entry.path(), ec)) {
                spdlog::info("已删除中断的保存留下的临时文件: {}", path);
            } else if (ec) {
                spdlog::warn("无法删除中断的保存留下的临时文件 {}: {}", path, ec.message());
            }
        }
    } catch (const std::exception& e) {
        spdlog::warn("无法清理中断的保存留下的临时文件: {}", e.what());
    }
}

void remove_interrupted_saves() {
    remove_interrupted_saves_of(CONFIG_PATH);
    if (const std::optional<std::string> entry = auto_start_entry_file())
        remove_interrupted_saves_of(*entry);
    try {
        for (const std::string& file : platform::camera_mode_files())
            remove_interrupted_saves_of(file);
    } catch (const std::exception& e) {
        spdlog::warn("无法清理中断的保存留下的临时文件: {}", e.what());
    }
}

}  // namespace utils
