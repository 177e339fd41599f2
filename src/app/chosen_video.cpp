#include "app/chosen_video.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "utils/app_files.h"

namespace fs = std::filesystem;

namespace app {

std::optional<std::string> video_refusal(const std::string& path) {
    // config.json's rule, which keeps a lone surrogate as an escape: a Linux file may be named
    // so. The system's own checks before its conversions (GLib's, Windows') refuse surrogates;
    // they stay where text is handed to the system.
    for (size_t i = 0; i < path.size();) {
        const auto sequence = base::utf8_at(path, i, base::Utf8::shortest);
        if (!sequence) return "文件名不是 UTF-8 编码，config.json 无法保存它，请先重命名文件";
        i += sequence->length;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(utils::fs_path(path), ec);
    if (status.type() == fs::file_type::not_found) return "文件不存在";
    if (ec) return "无法读取文件信息: " + ec.message();
    if (status.type() != fs::file_type::regular) return "不是普通文件";
    return std::nullopt;
}

}  // namespace app
