/*
 * Files carry signals between the watcher and the streamer it started: a stop flag whose mere
 * presence asks for a stop, a notice file that is removed when it is taken, and a heartbeat file
 * holding wall-clock seconds. An environment entry carrying the watcher's process id marks a
 * streamer as watched, and parent_pid reads it back. The notice and heartbeat writers create the
 * log folder first and swallow any exception.
 */
#include "utils/watched_streamer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/parent_process.h"
#include "utils/app_files.h"
#include "utils/files.h"
#include "utils/json.h"

namespace fs = std::filesystem;

namespace utils {

void request_stop_streamer() {
    write_file(STOP_FLAG, "stop");
}

void clear_stop_flag() {
    std::error_code ec;
    fs::remove(fs_path(STOP_FLAG), ec);
}

bool stop_requested() {
    std::error_code ec;
    return fs::exists(fs_path(STOP_FLAG), ec);
}

namespace {

const char* const WATCHED_VARIABLE = "FRAMEWARDEN_WATCHED";

}  // namespace

std::string watched_streamer_env() {
    return std::string(WATCHED_VARIABLE) + "=" + std::to_string(platform::own_pid());
}

std::optional<int> parent_pid() {
    const char* value = std::getenv(WATCHED_VARIABLE);
    if (!value) return std::nullopt;
    // Text that parse_number rejects, or an id of zero or below, counts as not watched, so
    // started_by_watcher is then false.
    const std::optional<int> pid = base::parse_number<int>(value);
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

bool started_by_watcher() {
    return parent_pid().has_value();
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void post_notice(const std::string& text) {
    try {
        std::error_code ec;
        fs::create_directories(fs_path(LOG_DIR), ec);
        write_file(NOTICE_FILE, text);
    } catch (const std::exception&) {
        // The streamer logged the same words.
    }
}

std::optional<std::string> take_notice() {
    std::error_code ec;
    if (!fs::exists(fs_path(NOTICE_FILE), ec)) return std::nullopt;
    std::string text;
    try {
        text = read_file(NOTICE_FILE);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The file is removed before the emptiness check, so an empty notice is consumed too. A failed
    // removal is ignored through ec, and the same text may then be taken again.
    fs::remove(fs_path(NOTICE_FILE), ec);
    if (text.empty()) return std::nullopt;
    return text;
}

void touch_heartbeat() {
    try {
        std::error_code ec;
        fs::create_directories(fs_path(LOG_DIR), ec);
        write_file(HEARTBEAT_FILE, format_double(wall_clock_seconds()));
    } catch (const std::exception&) {
        // A missed heartbeat only brings the watcher's time-out closer.
    }
}

std::optional<double> heartbeat_age() {
    std::string text;
    try {
        text = read_file(HEARTBEAT_FILE);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::optional<double> stamp = base::parse_number<double>(text);
    if (!stamp) return std::nullopt;
    // For example, a stamp of 1000.0 read at 1012.5 gives 12.5. The age can come out negative if
    // the wall clock was set back.
    return wall_clock_seconds() - *stamp;
}

}  // namespace utils
