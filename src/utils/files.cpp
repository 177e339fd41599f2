/*
 * Reads, writes and appends whole files in binary mode, so bytes such as "\r\n" line ends pass
 * through unchanged, and reports each failure as std::system_error carrying the path. file_stamp
 * pairs the last write time with the size, so two stamps compare equal only when both agree.
 */
#include "utils/files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "utils/app_files.h"

namespace fs = std::filesystem;

namespace utils {

std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), path);
    return std::move(text).str();
}

namespace {

void put(const std::string& path, std::string_view bytes, std::ios::openmode mode) {
    std::ofstream out(fs_path(path), std::ios::binary | mode);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a failure that only appears on flush still reaches the check
    // below.
    if (out) out.close();
    // A failed stream operation may leave errno at zero; EIO then keeps the thrown error from
    // reading as success.
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
}

}  // namespace

void write_file(const std::string& path, std::string_view bytes) {
    put(path, bytes, std::ios::trunc);
}

void append_file(const std::string& path, std::string_view bytes) {
    put(path, bytes, std::ios::app);
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    std::error_code error;
    const fs::path file = fs_path(path);
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) return std::nullopt;
    return FileStamp{modified.time_since_epoch().count(), size};
}

}  // namespace utils
