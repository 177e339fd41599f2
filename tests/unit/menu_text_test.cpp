/*
 * Checks the tray menu's texts. The status line has two lines, built from whether the partner
 * runs, whether the camera streams and which video is chosen. The video item keeps only the file
 * name, and the start item names the action opposite to the current state. Every video value
 * passes through the tray's own settings reader first, so the cases cover JSON of any type and not
 * just text.
 */
#include "app/menu_text.h"

#include <gtest/gtest.h>

namespace {

// "video_path" as the tray reads `value`.
stream_contract::VideoSetting video_of(const utils::Json& value) {
    // Wraps the value as the only key of a settings object and keeps just the parsed video, so the
    // texts are tested on what the tray would hold.
    return stream_contract::tray_settings({{"video_path", value}}).video;
}

TEST(MenuTexts, StatusLineShowsPartnerStreamingAndVideo) {
    struct Case {
        bool partner, streaming;
        utils::Json video;
        const char* expected;
    };
    // Empty text, null, false and 0 all show the placeholder, while a nonzero number such as 7 is
    // shown as its digits.
    const Case cases[] = {
        {false, false, "", "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: （未选择视频）"},
        {true, false, "", "检测到直播伴侣运行 | 虚拟摄像头已停止\n视频: （未选择视频）"},
        {true, true, "/home/u/视频/my_clip.mp4",
         "检测到直播伴侣运行 | 虚拟摄像头推流中\n视频: /home/u/视频/my_clip.mp4"},
        {false, true, "clip.mp4", "未检测到直播伴侣 | 虚拟摄像头推流中\n视频: clip.mp4"},
        {false, false, nullptr, "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: （未选择视频）"},
        {false, false, false, "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: （未选择视频）"},
        {false, false, 0, "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: （未选择视频）"},
        {false, false, 7, "未检测到直播伴侣 | 虚拟摄像头已停止\n视频: 7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::status_text(c.partner, c.streaming, video_of(c.video)), c.expected)
            << utils::to_json(c.video);
}

TEST(MenuTexts, VideoItemShowsTheFileNameAfterTheLastSeparator) {
    struct Case {
        utils::Json video;
        const char* expected;
    };
    const Case cases[] = {
        {"", "选择视频: 未选择视频"},
        {nullptr, "选择视频: 未选择视频"},
        {utils::JsonArray{}, "选择视频: 未选择视频"},
        {"/home/u/视频/第一期 节目.mp4", "选择视频: 第一期 节目.mp4"},
        {"clip.mkv", "选择视频: clip.mkv"},
        {"relative/dir/a_b.mov", "选择视频: a_b.mov"},
#ifdef _WIN32
        // Windows paths are cut at either separator, as its file system reads them.
        {"C:\\videos\\clip.mp4", "选择视频: clip.mp4"},
        {"C:/videos/sub\\clip.mp4", "选择视频: clip.mp4"},
#else
        // Linux paths are cut at "/" only; a backslash is part of a Linux file name.
        {"C:\\videos\\clip.mp4", "选择视频: C:\\videos\\clip.mp4"},
#endif
        {12, "选择视频: 12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::video_item_text(video_of(c.video)), c.expected) << utils::to_json(c.video);
}

TEST(MenuTexts, StartItemOffersTheOppositeOfTheCurrentState) {
    EXPECT_EQ(app::start_item_text(false), "手动启动虚拟摄像头");
    EXPECT_EQ(app::start_item_text(true), "停止虚拟摄像头");
}

}  // namespace
