// The configuration: config.json's keys, their defaults, loading and saving.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace utils {

// The configuration: exactly the keys of DEFAULT_CONFIG, in its order.
using Config = JsonObject;

extern const Config DEFAULT_CONFIG;

// The watcher's "check_interval" when config.json does not say, in seconds.
inline constexpr int DEFAULT_CHECK_INTERVAL = 2;

// The value stored under `key`, or nullptr when absent.
const Json* find(const Config& cfg, std::string_view key);
// Replaces the value of an existing key, or appends the key.
void set(Config& cfg, std::string_view key, Json value);

// A setting that is on unless it is unset; an absent key counts as on.
bool flag_on(const Config& cfg, std::string_view key);

// The defaults merged with config.json; one WARNING and the defaults when it cannot be used.
Config load_config();
// config.json as a streamer started now would read it, without a word in the log; none when it
// cannot be read or parsed.
std::optional<Config> config_on_disk();
// The configuration parsed from JSON text; throws std::runtime_error when it is not an object.
Config parse_config(std::string_view text);
// The exact text save_config writes.
std::string config_text(const Config& cfg);
// Replaces config.json atomically. Throws std::system_error.
void save_config(const Config& cfg);
}  // namespace utils
