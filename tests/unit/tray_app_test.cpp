#include "app/tray_app.h"

#include <gtest/gtest.h>

namespace {

TEST(MenuTexts, MenuHasTheNineItemsInOrder) {
    app::TrayApp tray(utils::DEFAULT_CONFIG, app::streamer_unit);
    const auto items = tray.build_menu();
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

}  // namespace
