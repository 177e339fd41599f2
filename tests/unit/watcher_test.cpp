#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using test_support::LogCapture;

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
