#include "watcher/watcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>

namespace {

// The log of one test, entries as "[level] message".
class LogCapture {
  public:
    LogCapture() : previous(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
        sink->set_pattern("[%l] %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    ~LogCapture() { spdlog::set_default_logger(previous); }
    std::string str() const { return text.str(); }

  private:
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> previous;
};

TEST(Watcher, NoStartOnceTheLoopIsToldToEnd) {
    // A start still asked afterwards (a restart that was under way when Quit came) must not
    // leave a child behind the loop's final stop.
    stream_contract::TrayConfig cfg(utils::DEFAULT_CONFIG);
    const std::string start_line = "[info] 检测到直播伴侣运行，启动虚拟摄像头推流";
    {
        LogCapture log;
        watcher::Watcher before(cfg);
        before.start_streamer();  // the executable is not in the tests' folder: the spawn fails
        EXPECT_NE(log.str().find(start_line), std::string::npos) << log.str();
        before.stop_streamer();
    }
    LogCapture log;
    watcher::Watcher w(cfg);
    w.end_loop();
    w.start_streamer();
    w.restart_streamer();
    EXPECT_FALSE(w.streaming());
    EXPECT_EQ(log.str(), "");
}

}  // namespace
