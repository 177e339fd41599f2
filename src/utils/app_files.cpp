/*
 * Derives the shared file paths from the folder of the running executable. It converts between
 * UTF-8 text and the file system's path type so that names outside the code page survive. The
 * constants are set once during static initialization, in the order they are written here.
 */
#include "utils/app_files.h"

#include "platform/executable.h"

namespace fs = std::filesystem;

namespace utils {

fs::path fs_path(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string path_in(std::string_view dir, std::string_view name) {
    return utf8_path(fs_path(dir) / fs_path(name));
}

std::string file_name(std::string_view path) {
    const std::string name = utf8_path(fs_path(path).filename());
    // A path that ends in a separator has an empty file name, so "logs/" comes back whole.
    return name.empty() ? std::string(path) : name;
}

namespace {

std::string app_dir() {
    const fs::path folder = fs_path(platform::executable_path()).parent_path();
    // A bare executable name has no parent folder, so the current folder stands in.
    return folder.empty() ? "." : utf8_path(folder);
}

}  // namespace

const std::string APP_DIR = app_dir();
const std::string CONFIG_PATH = path_in(APP_DIR, "config.json");
const std::string LOG_DIR = path_in(APP_DIR, "logs");
const std::string STOP_FLAG = path_in(APP_DIR, ".stop_streamer");
// Built from LOG_DIR, so it has to stay after it; these constants initialize in the order written.
const std::string HEARTBEAT_FILE = path_in(LOG_DIR, "heartbeat");
const std::string NOTICE_FILE = path_in(LOG_DIR, "notice");
const std::string LOG_FILE = path_in(LOG_DIR, "app.log");

const std::string EXE_NAME = std::string(PROGRAM_NAME) + platform::EXECUTABLE_SUFFIX;
const std::string EXE_PATH = path_in(APP_DIR, EXE_NAME);

}  // namespace utils
