#include "utils/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "utils/app_files.h"
#include "utils/files.h"

namespace fs = std::filesystem;

namespace utils {

namespace {

class LevelName final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            default:
                name = "CRITICAL";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

spdlog::level::level_enum level_from_name(std::string_view name) {
    const std::string upper = base::ascii_upper(name);
    if (upper == "DEBUG") return spdlog::level::debug;
    if (upper == "WARNING") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL") return spdlog::level::critical;
    return spdlog::level::info;
}

// app.log, appended to by both processes: each entry goes out in one write, never split the way
// a stdio buffer splits a long one. A file another program holds without sharing (an editor, a
// backup tool) is tried again at each entry, the entries meanwhile kept in memory up to a bound
// and written first, after one line that says why they come late.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit AppendSink(std::string path) : _path(std::move(path)) { _try_open(); }
    ~AppendSink() override {
        std::lock_guard lock(mutex_);
        if (_open_failure.empty()) return;
        try {
            if (_try_open()) {
                _write_pending();
                return;
            }
        } catch (const std::exception&) {
            // written below, as when the file never opened
        }
        // Nowhere else to go: said where it can still be seen.
        if (platform::has_stderr()) std::fputs(_pending.c_str(), stderr);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t entry;
        formatter_->format(msg, entry);
        const std::string_view text(entry.data(), entry.size());
        if (!_file && !_try_open()) return _keep(text);
        _write_pending();
        platform::append(*_file, text);
    }
    void flush_() override {}

  private:
    static constexpr size_t PENDING_LIMIT = 1 << 20;

    bool _try_open() {
        try {
            _file = platform::open_for_append(_path);
            return true;
        } catch (const std::exception& e) {
            if (_open_failure.empty()) _open_failure = e.what();
            return false;
        }
    }

    void _keep(std::string_view entry) {
        if (_pending.size() + entry.size() > PENDING_LIMIT) {
            ++_dropped;
            return;
        }
        _pending.append(entry);
        ++_kept;
    }

    void _write_pending() {
        if (_open_failure.empty()) return;
        const std::string dropped =
            _dropped ? fmt::format("（另有 {} 条因暂存已满而丢失）", _dropped) : "";
        const std::string note =
            fmt::format("日志文件曾无法打开，其间暂存的 {} 条记录补写于下{}: {}", _kept, dropped,
                        _open_failure);
        const spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::warn, note);
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // One write, so that another process's entries never land inside the late ones.
        platform::append(*_file, std::string(line.data(), line.size()) + _pending);
        _pending.clear();
        _open_failure.clear();
        _kept = _dropped = 0;
    }

    std::string _path;
    platform::AppendFilePtr _file;
    std::string _open_failure;  // the first, while entries wait
    std::string _pending;
    size_t _kept = 0;
    size_t _dropped = 0;
};

std::once_flag g_logging_configured;

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(std::string path) {
    return std::make_shared<AppendSink>(std::move(path));
}

void setup_logging(std::string_view level) {
    std::call_once(g_logging_configured, [level] {
        fs::create_directories(fs_path(LOG_DIR));
        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(make_log_file_sink(LOG_FILE));
        if (platform::has_stderr())
            sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        auto logger = std::make_shared<spdlog::logger>("framewarden", sinks.begin(), sinks.end());
        auto formatter =
            std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, EOL);
        formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %v");
        logger->set_formatter(std::move(formatter));
        logger->set_level(level_from_name(level));
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    });
}

}  // namespace utils
