// The default log of one test, its entries as "[level] message".
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace test_support {

// Swaps spdlog's default logger for one writing into a string for this object's lifetime, then
// puts the earlier logger back.
class LogCapture {
  public:
    LogCapture() : _previous(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(_text);
        sink->set_pattern("[%l] %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    ~LogCapture() { spdlog::set_default_logger(_previous); }
    // Copying is deleted because the sink writes into this object's own stream.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string str() const { return _text.str(); }
    // Counts newline characters, which is one per entry unless a message holds newlines itself.
    long lines() const {
        const std::string text = str();
        return std::count(text.begin(), text.end(), '\n');
    }

  private:
    std::ostringstream _text;
    std::shared_ptr<spdlog::logger> _previous;
};

}  // namespace test_support
