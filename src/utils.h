// Application files, configuration and log; partner detection; logon auto-start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace utils {

// ---- Paths ---------------------------------------------------------------------------------

// Fixed for the life of the process; UTF-8.
extern const std::string APP_DIR;
extern const std::string CONFIG_PATH;
extern const std::string LOG_DIR;
extern const std::string STOP_FLAG;
extern const std::string HEARTBEAT_FILE;
extern const std::string LOG_FILE;

// A UTF-8 path as the file system's own path type (UTF-16 on Windows, whatever the code page).
std::filesystem::path fs_path(std::string_view utf8);

// The executable's file name inside APP_DIR, and its full path there (what the watcher launches
// and the logon auto-start runs, whatever name the running executable was started under).
extern const char* const EXE_NAME;
extern const std::string EXE_PATH;

// ---- JSON values and the configuration ------------------------------------------------------

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<std::pair<std::string, Json>>;  // keeps key order

struct Json {
    // Integers beyond int64 but within uint64 keep their exact value.
    using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, JsonArray, JsonObject>;
    Value value;

    Json() : value(nullptr) {}
    template <typename T>
    requires std::is_constructible_v<Value, T&&> Json(T&& v) : value(std::forward<T>(v)) {}
    Json(int v) : value(std::int64_t{v}) {}
    Json(const char* v) : value(std::string(v)) {}

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    bool is_number() const { return is<std::int64_t>() || is<std::uint64_t>() || is<double>(); }

    friend bool operator==(const Json&, const Json&) = default;
};

// The configuration: exactly the keys of DEFAULT_CONFIG, in its order.
using Config = JsonObject;

extern const Config DEFAULT_CONFIG;

// The value stored under `key`, or nullptr when absent.
const Json* find(const Config& cfg, std::string_view key);
// Replaces the value of an existing key, or appends the key.
void set(Config& cfg, std::string_view key, Json value);

// null, false, zero, empty text, empty list or empty object.
bool is_unset(const Json& v);
// A setting that is on unless it is unset; an absent key counts as on.
bool flag_on(const Config& cfg, std::string_view key);

// Python-style shortest round-trip text of a double: 30.0, 0.5, 1e+16, 1e-05, NaN, -Infinity.
std::string format_double(double v);
// The JSON text of a value in the file's layout, nested at `indent` levels.
std::string to_json(const Json& v, int indent = 0);
// The JSON text of a value on one line, for log messages: [1, 2], {"a": 1}.
std::string to_json_line(const Json& v);
// A value's text as Python's str() gives it (texts unquoted, numbers as written).
std::string to_text(const Json& v);

// The one configuration of a process, safe to read from one thread while another changes it.
class SharedConfig {
  public:
    explicit SharedConfig(Config cfg) : _cfg(std::move(cfg)) {}
    Config snapshot() const {
        std::lock_guard lock(_mutex);
        return _cfg;
    }
    Json get(std::string_view key) const {
        std::lock_guard lock(_mutex);
        const Json* v = find(_cfg, key);
        return v ? *v : Json();
    }
    void set(std::string_view key, Json value) {
        std::lock_guard lock(_mutex);
        utils::set(_cfg, key, std::move(value));
    }

  private:
    mutable std::mutex _mutex;
    Config _cfg;
};

// ---- Files ----------------------------------------------------------------------------------

// Logs to app.log (and stderr when there is one); only the first call has an effect.
void setup_logging(std::string_view level = "INFO");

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

// Writes the stop flag. Throws std::system_error.
void request_stop_streamer();
// Removes the stop flag; never fails.
void clear_stop_flag();
bool stop_requested();

// The environment entry ("NAME=VALUE") the watcher starts its streamer with: it names this
// process as the streamer's supervisor. The watcher owns the stop flag of such a streamer: it
// removes the flag before the start and only once the child has gone, and the child never
// removes it.
std::string watched_streamer_env();
// In a streamer that the watcher started, the id of the process that started it; else none.
std::optional<int> supervisor_pid();
bool started_by_watcher();

// Writes the current wall-clock time to the heartbeat file; never fails.
void touch_heartbeat();
// Seconds since the last heartbeat, or none when it cannot be read.
std::optional<double> heartbeat_age();
// Wall-clock seconds since the Unix epoch.
double now();

// What tells one version of a file from the next without reading it.
struct FileStamp {
    std::int64_t modified = 0;  // file-system clock ticks
    std::uintmax_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The file's stamp, or none when it does not exist or cannot be looked at.
std::optional<FileStamp> file_stamp(const std::string& path);

// ---- Partner application detection ----------------------------------------------------------

// True when the partner application runs: a process by name or path, else a window title.
bool target_active(const Config& cfg);
// True when a process's name or path holds one of the keywords.
bool is_process_running(const Json& keywords);
// True when a visible top-level window's title holds one of the keywords.
bool window_title_matches(const Json& keywords);
// Titles of the visible top-level windows that have one, in enumeration order.
std::vector<std::string> _enum_window_titles();

// ---- Logon auto-start -----------------------------------------------------------------------

// The command the logon auto-start runs, <APP_DIR>/<EXE_NAME> --background, as the platform
// keeps it (on Linux an autostart entry's Exec value, quoted and escaped). Throws
// std::invalid_argument when the path cannot be expressed there.
std::string _auto_start_command();
bool auto_start_enabled();
// Logs a failure at ERROR instead of passing it on.
void set_auto_start(bool enable);

}  // namespace utils
