#include "app/tray_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = platform::TrayItem::Kind;

TEST(MenuTexts, MenuHasTheTenItemsInOrder) {
    app::TrayApp tray(utils::DEFAULT_CONFIG, app::streamer_unit);
    const auto items = tray.build_menu();
    ASSERT_EQ(items.size(), 10u);
    const Kind kinds[] = {Kind::normal,    Kind::separator, Kind::normal, Kind::submenu,
                          Kind::normal,    Kind::separator, Kind::check,  Kind::normal,
                          Kind::separator, Kind::normal};
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].kind, kinds[i]) << i;
    EXPECT_FALSE(items[0].action) << "the status line cannot be chosen";
    for (size_t i : {2, 4, 6, 7, 9}) EXPECT_TRUE(items[i].action) << i;
    EXPECT_EQ(items[2].text(), "选择视频: 未选择视频");
    EXPECT_EQ(items[3].text(), "摄像头画面");
    EXPECT_TRUE(items[3].items);
    EXPECT_EQ(items[6].text(), "开机自动运行");
    EXPECT_EQ(items[7].text(), "打开日志目录");
    EXPECT_EQ(items[9].text(), "退出");
    EXPECT_TRUE(items[6].checked);
}

// The camera's shape submenu for what config.json holds: each radio item's label, with "*" before
// the marked ones, and "-" for the separator.
std::vector<std::string> shape_menu(const utils::Config& overrides) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    for (const auto& [key, value] : overrides) utils::set(cfg, key, value);
    app::TrayApp tray(cfg, app::streamer_unit);
    std::vector<std::string> shown;
    for (const platform::TrayItem& item : tray.build_menu()[3].items()) {
        if (item.kind == Kind::separator) {
            shown.push_back("-");
            continue;
        }
        EXPECT_EQ(item.kind, Kind::radio);
        shown.push_back((item.checked() ? "*" : "") + *item.text() + (item.action ? "" : " (x)"));
    }
    return shown;
}

TEST(CameraShapeMenu, MarksTheSizeAndFitAsTheStreamerReadsThem) {
    const std::vector<std::string> sizes = {"横屏 1280×720", "横屏 1920×1080", "竖屏 720×1280",
                                            "竖屏 1080×1920", "与视频相同"};
    const std::vector<std::string> fits = {"完整显示（加黑边）", "铺满画面（裁掉多余部分）",
                                           "拉伸填满"};
    // The menu marking size `size` (or, past the sizes, showing `custom` marked) and fit `fit`.
    const auto menu = [&](size_t size, size_t fit, const std::string& custom = "") {
        std::vector<std::string> out;
        for (size_t i = 0; i < sizes.size(); ++i) out.push_back((i == size ? "*" : "") + sizes[i]);
        if (!custom.empty()) out.push_back("*" + custom + " (x)");
        out.push_back("-");
        for (size_t i = 0; i < fits.size(); ++i) out.push_back((i == fit ? "*" : "") + fits[i]);
        return out;
    };
    const struct {
        const char* name;
        utils::Config config;
        std::vector<std::string> shown;
    } cases[] = {
        {"the defaults", {}, menu(0, 0)},
        {"portrait, as texts and fractions",
         {{"output_width", "1080"}, {"output_height", 1920.7}, {"fit", "COVER"}},
         menu(3, 1)},
        {"unset sides",
         {{"output_width", nullptr}, {"output_height", false}, {"fit", "stretch"}},
         menu(4, 2)},
        {"one side unset", {{"output_width", 0}}, menu(9, 0, "自定义 0×720")},
        {"a size of its own",
         {{"output_width", 640}, {"output_height", 480}, {"fit", "zoom"}},
         menu(9, 0, "自定义 640×480")},
        {"no number", {{"output_height", "tall"}, {"fit", 3}}, menu(9, 0, "自定义 1280×\"tall\"")},
    };
    for (const auto& c : cases) EXPECT_EQ(shape_menu(c.config), c.shown) << c.name;
}

}  // namespace
