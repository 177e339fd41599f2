/*
 * Tests the tray menu that app::TrayApp builds from a config, the streamer unit and a SoundLink
 * whose output reader is scripted here. The reader hands back scripted_outputs, throws when that
 * list is empty to stand for an unreachable sound server, and counts each call in outputs_read, so
 * tests can check both what is shown and when outputs are read. shape_menu and sound_menu flatten
 * submenus 3 and 4 into labels marked "*" when checked and " (x)" when they have no action, so a
 * whole menu compares as one string vector. These globals are shared by every test, so each sound
 * test sets scripted_outputs before it builds its tray.
 */
#include "app/tray_app.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Kind = platform::TrayItem::Kind;

// A sound system with the outputs of `scripted_outputs`, or none to read when it is empty; every
// reading counted.
std::vector<platform::AudioDevice> scripted_outputs;
// Only the last test resets this, right after building the menu, so its counts cover only openings
// and refreshes.
int outputs_read = 0;

std::vector<platform::AudioDevice> read_scripted_outputs() {
    ++outputs_read;
    // Throwing, not returning an empty list, is how a missing server reaches the tray; the last
    // test expects it to read as no outputs at all.
    if (scripted_outputs.empty()) throw std::runtime_error("no sound server");
    return scripted_outputs;
}

// The microphone lookup always finds none, so only the output reader changes what the sound menu
// shows.
std::optional<platform::VirtualMicrophone> no_microphone() {
    return std::nullopt;
}

void nothing_to_remove() {}

// The three callables are passed in the order output reader, microphone lookup, remover, and one
// SoundLink is shared by every tray built in this file.
const app::SoundLink SCRIPTED_SOUND{read_scripted_outputs, no_microphone, nothing_to_remove};

TEST(TrayMenu, HasTheElevenItemsInOrder) {
    app::TrayApp tray(utils::DEFAULT_CONFIG, app::streamer_unit, SCRIPTED_SOUND);
    const auto items = tray.build_menu();
    // Eleven entries: separators at 1, 6 and 9, submenus at 3 and 4, and a check item at 7.
    ASSERT_EQ(items.size(), 11u);
    const Kind kinds[] = {Kind::normal,  Kind::separator, Kind::normal,    Kind::submenu,
                          Kind::submenu, Kind::normal,    Kind::separator, Kind::check,
                          Kind::normal,  Kind::separator, Kind::normal};
    // Streaming the index names the entry that differs when a kind does not match.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].kind, kinds[i]) << i;
    EXPECT_FALSE(items[0].action) << "the status line cannot be chosen";
    // Every entry that is not a separator, a submenu or the status line carries an action.
    for (size_t i : {2, 5, 7, 8, 10}) EXPECT_TRUE(items[i].action) << i;
    // text is a callable read at each refresh, so the label can follow the config rather than
    // being fixed when the menu is built.
    EXPECT_EQ(items[2].text(), "选择视频: 未选择视频");
    EXPECT_EQ(items[3].text(), "摄像头画面");
    EXPECT_TRUE(items[3].items);
    EXPECT_EQ(items[4].text(), "视频声音");
    EXPECT_TRUE(items[4].items);
    // The sound submenu carries an opened callback; the last test shows that this is where outputs
    // are read.
    EXPECT_TRUE(items[4].opened);
    EXPECT_EQ(items[7].text(), "开机自动运行");
    EXPECT_EQ(items[8].text(), "打开日志目录");
    EXPECT_EQ(items[10].text(), "退出");
    // The check item is read as checked under DEFAULT_CONFIG.
    EXPECT_TRUE(items[7].checked);
}

// The camera's shape submenu for what config.json holds: each radio item's label, with "*" before
// the marked ones, and "-" for the separator.
std::vector<std::string> shape_menu(const utils::Config& overrides) {
    // Starting from DEFAULT_CONFIG means only the overridden keys differ from a fresh install.
    utils::Config cfg = utils::DEFAULT_CONFIG;
    for (const auto& [key, value] : overrides) utils::set(cfg, key, value);
    app::TrayApp tray(cfg, app::streamer_unit, SCRIPTED_SOUND);
    std::vector<std::string> shown;
    // Entry 3 is the camera shape submenu; items() is evaluated afresh each time it is called.
    for (const platform::TrayItem& item : tray.build_menu()[3].items()) {
        if (item.kind == Kind::separator) {
            shown.push_back("-");
            continue;
        }
        EXPECT_EQ(item.kind, Kind::radio);
        // For example, a checked item with an action labelled "A" becomes "*A", and an unchecked
        // one with no action becomes "A (x)".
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
        // The separator always sits between the sizes and the fits.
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
    // "1080" and 1920.7 read as 1080×1920, the fourth size, and "COVER" as the second fit; null
    // and false read as 0, which marks the last size. A 0 width, or a height that is not a number,
    // falls back to a custom entry, and "zoom" or 3 leaves the first fit marked.
    for (const auto& c : cases) EXPECT_EQ(shape_menu(c.config), c.shown) << c.name;
}

// The sound submenu for what config.json holds, as it shows once opened: each radio item's label,
// "*" before the marked one, " (x)" after one that cannot be chosen.
std::vector<std::string> sound_menu(const utils::Json& audio_output) {
    utils::Config cfg = utils::DEFAULT_CONFIG;
    // Only audio_output differs from the defaults here.
    utils::set(cfg, "audio_output", audio_output);
    app::TrayApp tray(cfg, app::streamer_unit, SCRIPTED_SOUND);
    // This is a copy of entry 4; its opened callback and items() still share the list read when it
    // opens.
    const platform::TrayItem submenu = tray.build_menu()[4];
    // Opening first makes items() show the outputs just read; without it only the three fixed
    // entries appear.
    submenu.opened();
    std::vector<std::string> shown;
    for (const platform::TrayItem& item : submenu.items()) {
        // The three fixed entries are radio items too, so exactly one line of the whole list is
        // marked.
        EXPECT_EQ(item.kind, Kind::radio);
        shown.push_back((item.checked() ? "*" : "") + *item.text() + (item.action ? "" : " (x)"));
    }
    return shown;
}

TEST(SoundMenu, MarksTheOutputAsTheStreamerReadsIt) {
    // The third output has an empty description, so its name is used as its label (labels[5]).
    const std::vector<platform::AudioDevice> present = {
        {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
        {"null_b", "Null Output B"},
        {"usb_headset", ""},
    };
    // The three fixed entries come first, then one per present output in the order they were read.
    const std::vector<std::string> labels = {"关闭",          "系统默认输出",
                                             "虚拟麦克风",    "Built-in Audio Analog Stereo",
                                             "Null Output B", "usb_headset"};
    // The menu with the outputs present, marking item `marked`, with `extra` after them.
    const auto menu = [&](size_t marked, size_t count, const std::string& extra = "") {
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i) out.push_back((i == marked ? "*" : "") + labels[i]);
        if (!extra.empty()) out.push_back("*" + extra + " (x)");
        return out;
    };
    const struct {
        const char* name;
        utils::Json value;
        bool listed;  // whether the outputs can be read
        std::vector<std::string> shown;
    } cases[] = {
        {"unset", nullptr, true, menu(0, 6)},
        {"false", false, true, menu(0, 6)},
        {"blank text", " ", true, menu(0, 6)},
        {"a value of another type", 42, true, menu(0, 6)},
        {"true", true, true, menu(1, 6)},
        {"default in any case", "Default", true, menu(1, 6)},
        {"virtual", "virtual", true, menu(2, 6)},
        {"an output's own name", "null_b", true, menu(4, 6)},
        {"part of a description", "analog stereo", true, menu(3, 6)},
        {"an output without a description", "USB_HEAD", true, menu(5, 6)},
        {"an output not present", "HDMI", true, menu(9, 6, "HDMI（未找到）")},
        {"no sound server, nothing set", nullptr, false, menu(0, 3)},
        {"no sound server, virtual", "virtual", false, menu(2, 3)},
        {"no sound server, an output", "null_b", false, menu(9, 3, "null_b（未找到）")},
    };
    for (const auto& c : cases) {
        // This is set before sound_menu builds its tray, because that is when the reader is
        // called.
        scripted_outputs = c.listed ? present : std::vector<platform::AudioDevice>{};
        // Text is matched without regard to case against an output's name or part of its
        // description, for example "USB_HEAD" against "usb_headset". An unmatched text, or any
        // output name when nothing can be read, becomes a marked not-found entry.
        EXPECT_EQ(sound_menu(c.value), c.shown) << c.name;
    }
}

TEST(SoundMenu, ReadsTheOutputsAsItOpensNotAtEachRefresh) {
    scripted_outputs = {{"null_a", "Null Output A"}};
    app::TrayApp tray(utils::DEFAULT_CONFIG, app::streamer_unit, SCRIPTED_SOUND);
    const platform::TrayItem submenu = tray.build_menu()[4];
    // The count is reset after build_menu, so it shows that neither building nor a refresh reads
    // outputs.
    outputs_read = 0;
    EXPECT_EQ(submenu.items().size(), 3u) << "nothing read before it opens";
    submenu.opened();
    EXPECT_EQ(outputs_read, 1);
    scripted_outputs.push_back({"null_b", "Null Output B"});
    // One output was read at opening: 3 fixed entries plus 1 makes 4, even though two are now
    // scripted.
    EXPECT_EQ(submenu.items().size(), 4u) << "a refresh shows the list read as it opened";
    EXPECT_EQ(outputs_read, 1);
    submenu.opened();
    // Reopening reads again: 3 plus 2 makes 5.
    EXPECT_EQ(submenu.items().size(), 5u) << "an output added since shows at the next opening";
    scripted_outputs.clear();
    submenu.opened();
    // With an empty list the reader throws, and the menu falls back to its three fixed entries.
    EXPECT_EQ(submenu.items().size(), 3u) << "a list that cannot be read is none";
}

}  // namespace
