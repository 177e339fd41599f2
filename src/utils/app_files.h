// The application folder and the files the tray and its streamer share in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace utils {

// Fixed for the life of the process; UTF-8.
extern const std::string APP_DIR;
extern const std::string CONFIG_PATH;
extern const std::string LOG_DIR;
extern const std::string STOP_FLAG;
extern const std::string HEARTBEAT_FILE;
extern const std::string NOTICE_FILE;
extern const std::string LOG_FILE;

// The program's name: its executable's stem, its tray's and its logon entry's name.
inline constexpr const char* PROGRAM_NAME = "Framewarden";

// The executable's file name inside APP_DIR, and its full path there (what the watcher launches
// and the logon auto-start runs, whatever name the running executable was started under).
extern const std::string EXE_NAME;
extern const std::string EXE_PATH;

// A UTF-8 path as the file system's own path type (UTF-16 on Windows, whatever the code page).
std::filesystem::path fs_path(std::string_view utf8);
// A file system path as UTF-8.
std::string utf8_path(const std::filesystem::path& path);
// `name` inside the folder `dir`, with the platform's separator.
std::string path_in(std::string_view dir, std::string_view name);
// The file name after the last folder separator of the platform; the whole text when none.
std::string file_name(std::string_view path);

}  // namespace utils
