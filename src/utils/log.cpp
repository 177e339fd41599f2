#include "utils/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/executable.h"
#include "platform/files.h"
#include "utils/app_files.h"
#include "utils/files.h"
#include "utils/text.h"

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
    const std::string upper = ascii_upper(name);
    if (upper == "DEBUG") return spdlog::level::debug;
    if (upper == "WARNING") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL") return spdlog::level::critical;
    return spdlog::level::info;
}

// app.log, appended to by both processes: each entry goes out in one write, never split the way
// a stdio buffer splits a long one.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit AppendSink(const std::string& path) : _file(platform::open_for_append(path)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t entry;
        formatter_->format(msg, entry);
        platform::append(*_file, std::string_view(entry.data(), entry.size()));
    }
    void flush_() override {}

  private:
    platform::AppendFilePtr _file;
};

std::once_flag g_logging_configured;

}  // namespace

void setup_logging(std::string_view level) {
    std::call_once(g_logging_configured, [level] {
        fs::create_directories(fs_path(LOG_DIR));
        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(std::make_shared<AppendSink>(LOG_FILE));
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
