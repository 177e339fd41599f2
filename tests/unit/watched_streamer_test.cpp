// What the tray and the streamer tell each other through the application folder: the stop
// flag, the heartbeat and the streamer's notice.
#include "utils/watched_streamer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_folder_test.h"
#include "test_support.h"
#include "utils/app_files.h"
#include "utils/json.h"

namespace {

// The application folder without the stop flag or logs/.
class WatchedStreamer : public test_support::AppFolderTest {};

TEST_F(WatchedStreamer, StopFlagIsAFileOfPresence) {
    EXPECT_FALSE(utils::stop_requested());
    utils::clear_stop_flag();  // a missing flag is no error
    utils::request_stop_streamer();
    EXPECT_EQ(test_support::read_all(utils::STOP_FLAG), "stop");
    utils::clear_stop_flag();
    EXPECT_FALSE(utils::stop_requested());
    test_support::write_all(utils::STOP_FLAG, "");
    EXPECT_TRUE(utils::stop_requested());
    utils::clear_stop_flag();
}

TEST_F(WatchedStreamer, HeartbeatIsOneShortestNumber) {
    EXPECT_EQ(utils::heartbeat_age(), std::nullopt);
    utils::touch_heartbeat();
    const std::string text = test_support::read_all(utils::HEARTBEAT_FILE);
    EXPECT_EQ(text, utils::format_double(std::stod(text)));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    const auto age = utils::heartbeat_age();
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 0.0);
    EXPECT_LT(*age, 5.0);

    for (const char* text : {"", "  ", "abc", "12abc", "1.5.5"}) {
        test_support::write_all(utils::HEARTBEAT_FILE, text);
        EXPECT_EQ(utils::heartbeat_age(), std::nullopt) << text;
    }
    test_support::write_all(utils::HEARTBEAT_FILE, " 100.5\r\n");
    EXPECT_NEAR(*utils::heartbeat_age(), utils::wall_clock_seconds() - 100.5, 1.0);
}

TEST(StreamerNotice, TakenOnceAndGone) {
    utils::post_notice("视频的声音无法播放，只推送画面: no server");
    EXPECT_EQ(utils::take_notice(), "视频的声音无法播放，只推送画面: no server");
    EXPECT_EQ(utils::take_notice(), std::nullopt);
}

}  // namespace
