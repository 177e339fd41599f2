// Whole files read and written, and what tells one version of a file from the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The line end of the files the program writes for people to read: config.json, the log, the
// self-test's progress.
inline constexpr const char* EOL = "\r\n";

// The file's bytes. Throws std::system_error naming the path.
std::string read_file(const std::string& path);
// Creates or truncates the file and writes `bytes`. Throws std::system_error naming the path.
void write_file(const std::string& path, std::string_view bytes);
// Appends `bytes` to the file, creating it when missing. Throws std::system_error naming the
// path.
void append_file(const std::string& path, std::string_view bytes);

struct FileStamp {
    std::int64_t modified = 0;  // file-system clock ticks
    std::uintmax_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The file's stamp, or none when it does not exist or cannot be looked at.
std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace utils
