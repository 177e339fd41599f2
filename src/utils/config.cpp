/*
 * Keeps the configuration as an ordered key list seeded from DEFAULT_CONFIG, and reads and writes
 * config.json. parse_config starts from the defaults and copies in only known keys, so its result
 * has exactly the default keys in default order. load_config logs a failure and falls back to the
 * defaults. config_on_disk reports a failure as none. Saving writes to_json text through an atomic
 * replace.
 */
#include "utils/config.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "utils/app_files.h"
#include "utils/files.h"

namespace fs = std::filesystem;

namespace utils {

const Config DEFAULT_CONFIG = {
    {"video_path", ""},
    {"loop", true},
    {"output_width", 1280},
    {"output_height", 720},
    {"fit", "contain"},
    {"fps", 30},
    {"backend", "auto"},
    {"device", nullptr},
    {"audio_output", nullptr},
    {"target_processes", JsonArray{"livepartner.exe", "直播伴侣"}},
    {"check_interval", DEFAULT_CHECK_INTERVAL},
    {"auto_start_streaming_when_partner_detected", true},
    {"stop_streaming_when_partner_gone", true},
    {"start_with_windows", false},
    {"log_level", "INFO"},
};

const Json* find(const Config& cfg, std::string_view key) {
    // Linear scan; the first matching key wins.
    for (const auto& [k, v] : cfg)
        if (k == key) return &v;
    return nullptr;
}

void set(Config& cfg, std::string_view key, Json value) {
    for (auto& [k, v] : cfg) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    // A key that is new is appended, so it follows the keys already present.
    cfg.emplace_back(std::string(key), std::move(value));
}

bool flag_on(const Config& cfg, std::string_view key) {
    const Json* v = find(cfg, key);
    // An absent key gives true; a present key is on unless is_unset, so 0, "" or false turn it
    // off.
    return !v || !is_unset(*v);
}

Config parse_config(std::string_view text) {
    Json parsed = parse_json(text);
    if (!parsed.is<JsonObject>()) throw std::runtime_error("顶层不是 JSON 对象");

    Config cfg = DEFAULT_CONFIG;
    for (auto& [key, value] : std::get<JsonObject>(parsed.value))
        if (find(DEFAULT_CONFIG, key)) set(cfg, key, std::move(value));
    return cfg;
}

namespace {

// config.json read and parsed; the defaults when there is none. Throws what reading or parsing
// it met.
Config read_config_file() {
    std::error_code ec;
    // Only a file known to be absent yields the defaults. If the existence check itself fails, ec
    // is set and the read goes ahead, so its error reaches the caller.
    if (!fs::exists(fs_path(CONFIG_PATH), ec) && !ec) return DEFAULT_CONFIG;
    return parse_config(read_file(CONFIG_PATH));
}

}  // namespace

Config load_config() {
    try {
        return read_config_file();
    } catch (const std::exception& e) {
        spdlog::warn("读取 config.json 失败，使用默认配置: {}", e.what());
        return DEFAULT_CONFIG;
    }
}

std::optional<Config> config_on_disk() {
    try {
        return read_config_file();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string config_text(const Config& cfg) {
    return to_json(Json(cfg));
}

void save_config(const Config& cfg) {
    platform::write_file_atomically(CONFIG_PATH, config_text(cfg));
}

}  // namespace utils
