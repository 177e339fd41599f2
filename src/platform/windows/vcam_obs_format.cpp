// What the OBS virtual camera's filter reads besides the queue: obs-virtualcam.txt, the size and
// interval it offers before any queue exists. The tray process writes it too (camera_mode), so
// it lives apart from the sender.
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shlobj.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/windows/vcam_windows.h"

namespace platform::vcam_windows {

namespace {

constexpr const char* FORMAT_FILE_NAME = "obs-virtualcam.txt";

// True only when all of `text` is one number: from_chars takes no leading space or plus sign, so "
// 30" or "30p" fail; an empty piece fails, and so does a value past T's range.
template <typename T>
bool parse_whole(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string obs_format_text(const ObsFormat& format) {
    return std::to_string(format.width) + "x" + std::to_string(format.height) + "x" +
           std::to_string(format.interval);
}

std::optional<ObsFormat> obs_format_parse(std::string_view text) {
    // Only trailing whitespace is trimmed, so a file that ends in a newline or CRLF still parses,
    // while a leading space makes the width fail.
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != text.npos)
        text.remove_suffix(1);
    const auto first = text.find('x');
    // With no first 'x', second stays npos and the text is rejected. Example: "1280x720x333333"
    // splits at 4 and 8 into 1280, 720 and 333333; a third 'x' lands in the interval piece and
    // fails it.
    const auto second = first == std::string_view::npos ? first : text.find('x', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    ObsFormat format{};
    if (!parse_whole(text.substr(0, first), format.width) ||
        !parse_whole(text.substr(first + 1, second - first - 1), format.height) ||
        !parse_whole(text.substr(second + 1), format.interval))
        return std::nullopt;
    // A zero width, height or interval is refused even though it parses.
    if (!format.width || !format.height || !format.interval) return std::nullopt;
    return format;
}

std::string obs_format_path() {
    PWSTR folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    // Owned before the failure check, so throwing does not skip freeing the buffer.
    const win32::TaskMemory<wchar_t> owned(folder);
    if (FAILED(hr)) win32::throw_error(static_cast<DWORD>(hr), "%APPDATA%");
    return win32::narrow(folder) + "\\" + FORMAT_FILE_NAME;
}

void write_obs_format_file(const ObsFormat& format) {
    write_file_atomically(obs_format_path(), obs_format_text(format));
}

std::optional<ObsFormat> read_obs_format_file() {
    try {
        std::ifstream file(std::filesystem::path(win32::widen(obs_format_path())),
                           std::ios::binary);
        if (!file) return std::nullopt;
        // At most 64 bytes are read; the longest valid text, 10 + 10 + 20 digits and two 'x', is
        // 42. gcount then cuts the string to what was read.
        std::string text(64, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(file.gcount()));
        return obs_format_parse(text);
    } catch (const std::exception&) {  // no roaming folder: no file either
        return std::nullopt;
    }
}

std::uint64_t obs_interval(double fps) {
    // !(fps > 0) also rejects NaN. Example: 60 fps gives 1e7 / 60 = 166666.67, rounded to 166667.
    if (!(fps > 0) || !std::isfinite(fps)) throw std::invalid_argument("frame rate out of range");
    return static_cast<std::uint64_t>(std::llround(1e7 / fps));
}

}  // namespace platform::vcam_windows
