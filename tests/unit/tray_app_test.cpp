// The tray application's icon and menu texts.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app.h"

namespace {

using Rgba = std::array<std::uint8_t, 4>;

constexpr Rgba CLEAR{0, 0, 0, 0};
constexpr Rgba BODY{70, 72, 78, 255};
constexpr Rgba RING{22, 24, 28, 255};
constexpr Rgba GLASS{80, 180, 255, 255};
constexpr Rgba STAND = BODY;

Rgba pixel(const platform::RgbaImage& image, int x, int y) {
    const auto* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

struct PixelCase {
    int x, y;
    Rgba expected;
    const char* why;
};

TEST(IconImage, ShapesCoverTheirInclusiveBoxesInDrawingOrder) {
    const platform::RgbaImage image = app::build_icon_image();
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.pixels.size(), 64u * 64u * 4u);

    const PixelCase cases[] = {
        {0, 0, CLEAR, "image corner"},
        {63, 63, CLEAR, "image corner"},
        {32, 60, CLEAR, "below the stand"},
        // Body: edges reach both corner pixels of the box; the corners are rounded away.
        {6, 30, BODY, "body, left edge"},
        {5, 30, CLEAR, "left of the body"},
        {58, 30, BODY, "body, right edge"},
        {59, 30, CLEAR, "right of the body"},
        {16, 14, BODY, "body, top edge"},
        {16, 13, CLEAR, "above the body"},
        {16, 46, BODY, "body, bottom edge"},
        {16, 47, CLEAR, "below the body"},
        {10, 14, CLEAR, "top edge, within the corner's rounding"},
        {6, 14, CLEAR, "rounded top-left corner"},
        {58, 46, CLEAR, "rounded bottom-right corner"},
        {9, 17, BODY, "inside the corner's arc"},
        {7, 15, CLEAR, "outside the corner's arc"},
        // Lens ring: touches all four sides of its box, reaches below the body.
        {18, 36, RING, "ring, leftmost"},
        {17, 36, BODY, "just left of the ring"},
        {46, 36, RING, "ring, rightmost"},
        {47, 36, BODY, "just right of the ring"},
        {32, 22, RING, "ring, top"},
        {32, 21, BODY, "just above the ring"},
        {27, 49, RING, "ring below the body, left of the stand"},
        {37, 49, RING, "ring below the body, right of the stand"},
        {18, 22, BODY, "ring's box corner lies outside the ellipse"},
        {26, 51, CLEAR, "below the ring"},
        // Lens glass.
        {32, 36, GLASS, "glass, centre"},
        {25, 36, GLASS, "glass, leftmost"},
        {24, 36, RING, "just left of the glass"},
        {39, 36, GLASS, "glass, rightmost"},
        {40, 36, RING, "just right of the glass"},
        {32, 29, GLASS, "glass, top"},
        {32, 28, RING, "just above the glass"},
        {32, 43, GLASS, "glass, bottom"},
        {32, 44, RING, "just below the glass"},
        // Stand, drawn last over the ring's bottom.
        {32, 50, STAND, "stand over the ring's bottom"},
        {28, 46, STAND, "stand, top-left"},
        {36, 56, STAND, "stand, bottom-right"},
        {28, 56, STAND, "stand, bottom-left"},
        {27, 56, CLEAR, "left of the stand"},
        {37, 56, CLEAR, "right of the stand"},
        {32, 57, CLEAR, "below the stand"},
    };
    for (const PixelCase& c : cases) {
        EXPECT_EQ(pixel(image, c.x, c.y), c.expected)
            << "(" << c.x << ", " << c.y << "): " << c.why;
    }
}

TEST(IconImage, EveryPixelIsOpaqueColourOrFullyTransparent) {
    const platform::RgbaImage image = app::build_icon_image();
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgba p = pixel(image, x, y);
            if (p[3] == 0) {
                EXPECT_EQ(p, CLEAR) << x << ", " << y;
            } else {
                EXPECT_TRUE(p == BODY || p == RING || p == GLASS) << x << ", " << y;
            }
        }
    }
}

TEST(IconImage, CommittedPictureIsTheIconAsDrawn) {
    const std::string path = std::string(TESTS_DIR) + "/../docs/icon.png";
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : path);
    const platform::RgbaImage image = app::build_icon_image();
    ASSERT_EQ(gdk_pixbuf_get_width(png), image.width);
    ASSERT_EQ(gdk_pixbuf_get_height(png), image.height);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    const int stride = gdk_pixbuf_get_rowstride(png);
    const guchar* data = gdk_pixbuf_read_pixels(png);
    int differing = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 4; ++c)
                differing += data[y * stride + x * 4 + c] != pixel(image, x, y)[c];
    g_object_unref(png);
    EXPECT_EQ(differing, 0) << "docs/icon.png is out of date";
}

TEST(MenuTexts, StatusLineShowsPartnerStreamingAndVideo) {
    struct Case {
        bool partner, streaming;
        utils::Json video;
        const char* expected;
    };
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
        EXPECT_EQ(app::status_text(c.partner, c.streaming, c.video), c.expected)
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
        // Linux paths are cut at "/" only; a backslash is part of a Linux file name.
        {"C:\\videos\\clip.mp4", "选择视频: C:\\videos\\clip.mp4"},
        {12, "选择视频: 12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::video_item_text(c.video), c.expected) << utils::to_json(c.video);
}

TEST(MenuTexts, StartItemOffersTheOppositeOfTheCurrentState) {
    EXPECT_EQ(app::start_item_text(false), "手动启动虚拟摄像头");
    EXPECT_EQ(app::start_item_text(true), "停止虚拟摄像头");
}

TEST(MenuTexts, MenuHasTheNineItemsInOrder) {
    app::TrayApp tray(utils::DEFAULT_CONFIG);
    const auto items = tray._build_menu();
    using Kind = platform::TrayItem::Kind;
    ASSERT_EQ(items.size(), 9u);
    const Kind kinds[] = {Kind::normal, Kind::separator, Kind::normal,
                          Kind::normal, Kind::separator, Kind::check,
                          Kind::normal, Kind::separator, Kind::normal};
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].kind, kinds[i]) << i;
    EXPECT_FALSE(items[0].action) << "the status line cannot be chosen";
    for (size_t i : {2, 3, 5, 6, 8}) EXPECT_TRUE(items[i].action) << i;
    EXPECT_EQ(items[2].text(), "选择视频: 未选择视频");
    EXPECT_EQ(items[5].text(), "开机自动运行");
    EXPECT_EQ(items[6].text(), "打开日志目录");
    EXPECT_EQ(items[8].text(), "退出");
    EXPECT_TRUE(items[5].checked);
}

TEST(ChosenVideo, OnlyAnExistingRegularFileNamedInUtf8IsTaken) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("fw-chosen-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder.mp4");
    const std::string base = dir.string() + "/";
    std::ofstream(base + "第一期 clip.MP4") << "x";
    std::ofstream(base + "a\xED\xB3\xBF.mp4") << "x";  // a surrogate, as config.json keeps it
    std::ofstream(base + "bad\xFF.mp4") << "x";
    fs::create_symlink(base + "第一期 clip.MP4", base + "link.mp4");
    fs::create_symlink(base + "gone.mp4", base + "dangling.mp4");

    const std::string not_utf8 = "文件名不是 UTF-8 编码，config.json 无法保存它，请先重命名文件";
    struct Case {
        std::string name;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"第一期 clip.MP4", std::nullopt}, {"a\xED\xB3\xBF.mp4", std::nullopt},
        {"link.mp4", std::nullopt},        {"missing.mp4", "文件不存在"},
        {"dangling.mp4", "文件不存在"},    {"folder.mp4", "不是普通文件"},
        {"bad\xFF.mp4", not_utf8},         {"\xC0\xAF.mp4", not_utf8},  // an overlong "/"
        {"\xE6\x96.mp4", not_utf8},                                     // a sequence cut short
        {"\xF4\x90\x80\x80", not_utf8},                                 // beyond U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(app::video_refusal(base + c.name), c.refusal) << c.name;
    fs::remove_all(dir);
}

}  // namespace
