// config.json: its keys in their order, its text as Python's json module writes and reads it,
// and the file loaded and saved.
#include "utils/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app_folder_test.h"
#include "test_support.h"
#include "utils/app_files.h"

namespace fs = std::filesystem;
using utils::Config;
using utils::Json;
using utils::JsonArray;
using utils::JsonObject;

namespace {

std::string run_python(const std::string& script) {
    const std::string cmd = "/usr/bin/python3 -c '" + script + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << script;
    return out;
}

// What Python's json module writes for the defaults with "fps" set to the literal.
std::string python_config_text(const std::string& fps_literal) {
    return run_python(
        "import json,sys\n"
        "cfg = {\"video_path\": \"\", \"loop\": True, \"output_width\": 1280, "
        "\"output_height\": 720, \"fit\": \"contain\", \"fps\": 30, \"backend\": \"auto\", "
        "\"device\": None, \"audio_output\": None, "
        "\"target_processes\": [\"livepartner.exe\", \"直播伴侣\"], \"check_interval\": 2, "
        "\"auto_start_streaming_when_partner_detected\": True, "
        "\"stop_streaming_when_partner_gone\": True, \"start_with_windows\": False, "
        "\"log_level\": \"INFO\"}\n"
        "cfg[\"fps\"] = " +
        fps_literal +
        "\n"
        "sys.stdout.write(json.dumps(cfg, ensure_ascii=False, indent=2).replace(\"\\n\", "
        "\"\\r\\n\"))");
}

struct SaveCase {
    const char* python;  // the same value as a Python literal
    Json value;
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.python;
}

class SaveMatchesPython : public testing::TestWithParam<SaveCase> {};

TEST_P(SaveMatchesPython, ByteForByte) {
    Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, "fps", GetParam().value);
    EXPECT_EQ(utils::config_text(cfg), python_config_text(GetParam().python)) << GetParam().python;
    // The one-line form of log messages is Python's default layout.
    EXPECT_EQ(utils::to_json_line(GetParam().value),
              run_python("import json,sys\nsys.stdout.write(json.dumps(" +
                         std::string(GetParam().python) + ", ensure_ascii=False))"));
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Fps, SaveMatchesPython,
    testing::Values(
        SaveCase{"30.0", 30.0}, SaveCase{"0.5", 0.5}, SaveCase{"1e16", 1e16},
        SaveCase{"1e-05", 1e-05}, SaveCase{"0.0001", 0.0001}, SaveCase{"123456789.0", 123456789.0},
        SaveCase{"1.5e300", 1.5e300}, SaveCase{"-0.0", -0.0}, SaveCase{"0.1", 0.1},
        SaveCase{"1e15", 1e15}, SaveCase{"9999999999999998.0", 9999999999999998.0},
        SaveCase{"5e-324", 5e-324}, SaveCase{"-2.5e-7", -2.5e-7}, SaveCase{"float(\"nan\")", NaN},
        SaveCase{"float(\"inf\")", INF}, SaveCase{"-float(\"inf\")", -INF}, SaveCase{"-7", -7},
        SaveCase{"9223372036854775807", std::int64_t{9223372036854775807}},
        SaveCase{"18446744073709551615", std::uint64_t{18446744073709551615u}},
        SaveCase{"\"say \\\"hi\\\" C:\\\\v\\\\a.mp4\"", "say \"hi\" C:\\v\\a.mp4"},
        SaveCase{"\"\\x00\\x01\\x1f\\x7f\\b\\f\\n\\r\\t/\"",
                 std::string("\x00\x01\x1f\x7f\b\f\n\r\t/", 10)},
        SaveCase{"\"直播伴侣 ＬＩＶＥ 🎥\"", "直播伴侣 ＬＩＶＥ 🎥"}, SaveCase{"[]", JsonArray{}},
        SaveCase{"{}", JsonObject{}},
        SaveCase{"[[], [1, [2.5, None]], {}]",
                 JsonArray{JsonArray{}, JsonArray{1, JsonArray{2.5, nullptr}}, JsonObject{}}},
        SaveCase{"{\"a\": {\"b\": [True, False]}, \"\": \"x\"}",
                 JsonObject{{"a", JsonObject{{"b", JsonArray{true, false}}}}, {"", "x"}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Numbers read as Python's json reads them, long and extreme ones included (a long mantissa with
// an exponent once crashed the reader).
TEST(LoadMatchesPython, Numbers) {
    const char* const numbers[] = {
        "30",
        "-0",
        "25.0",
        "0.1",
        "1e-5",
        "0.30000000000000004",
        "2.2250738585072011e-308",
        "4.9406564584124654e-324",
        "1e-400",
        "-1e-400",
        "99999e305",
        "1.7976931348623157e308",
        "18446744073709551615",
        "-9223372036854775808",
        "1E+2",
        "-3333333311111.1111111111111113333333333333333333333333333333333333333333333333333333"
        "3333333333333337333333333133333333311111111111333333333333333333111111111333333333333"
        "3333333333333333333333333331e-0505",
        "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000012345e10",
    };
    for (const char* number : numbers) {
        const Config cfg = utils::parse_config(std::string("{\"fps\": ") + number + "}");
        EXPECT_EQ(utils::config_text(cfg),
                  python_config_text(std::string("json.loads(\"") + number + "\")"))
            << number;
    }
}

TEST(SaveConfig, DefaultsAreTheDocumentedText) {
    const std::string expected =
        "{\r\n  \"video_path\": \"\",\r\n  \"loop\": true,\r\n  \"output_width\": 1280,\r\n"
        "  \"output_height\": 720,\r\n  \"fit\": \"contain\",\r\n  \"fps\": 30,\r\n  \"backend\": "
        "\"auto\",\r\n"
        "  \"device\": null,\r\n  \"audio_output\": null,\r\n  \"target_processes\": [\r\n    "
        "\"livepartner.exe\",\r\n"
        "    \"直播伴侣\"\r\n  ],\r\n  \"check_interval\": 2,\r\n"
        "  \"auto_start_streaming_when_partner_detected\": true,\r\n"
        "  \"stop_streaming_when_partner_gone\": true,\r\n  \"start_with_windows\": false,\r\n"
        "  \"log_level\": \"INFO\"\r\n}";
    EXPECT_EQ(utils::config_text(utils::DEFAULT_CONFIG), expected);
}

TEST(ParseConfig, RoundTripsEveryType) {
    Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, "fps", NaN);
    utils::set(cfg, "output_width", "640");
    utils::set(cfg, "output_height", 25.0);
    utils::set(cfg, "device", JsonObject{{"z", -INF}, {"a", std::uint64_t{1} << 63}});
    const std::string text = utils::config_text(cfg);
    const Config back = utils::parse_config(text);
    EXPECT_EQ(utils::config_text(back), text);
    EXPECT_TRUE(std::isnan(std::get<double>(utils::find(back, "fps")->value)));
    EXPECT_TRUE(utils::find(back, "output_width")->is<std::string>());
    EXPECT_TRUE(utils::find(back, "output_height")->is<double>());
}

// A lone low surrogate escape loads (as Python's json does); its save must load again, or the
// next start would fall back to the defaults and lose every setting.
TEST(ParseConfig, LoneSurrogateSurvivesASave) {
    const std::string file = R"({"video_path": "a\udecf\u00e9\ud83d\ude00b", "loop": false})";
    const Config cfg = utils::parse_config(file);
    const std::string saved = utils::config_text(cfg);
    const std::string kept = "\"a\\udecf\u00e9\U0001F600b\"";  // the escape, then UTF-8
    EXPECT_NE(saved.find(kept), std::string::npos) << saved;
    const Config back = utils::parse_config(saved);
    EXPECT_EQ(*utils::find(back, "video_path"), *utils::find(cfg, "video_path"));
    EXPECT_EQ(*utils::find(back, "loop"), Json(false));
}

TEST(ParseConfig, MergesKnownKeysInDefaultOrder) {
    const Config cfg = utils::parse_config(
        "\xEF\xBB\xBF{\"extra\": 1, \"fps\": \"25\", \"video_path\": \"a.mp4\", \"fps\": 24.0}");
    ASSERT_EQ(cfg.size(), utils::DEFAULT_CONFIG.size());
    for (size_t i = 0; i < cfg.size(); ++i) EXPECT_EQ(cfg[i].first, utils::DEFAULT_CONFIG[i].first);
    EXPECT_EQ(*utils::find(cfg, "video_path"), Json("a.mp4"));
    EXPECT_EQ(*utils::find(cfg, "fps"), Json(24.0));  // the last duplicate wins, as in Python
    EXPECT_EQ(*utils::find(cfg, "loop"), Json(true));
    EXPECT_EQ(utils::find(cfg, "extra"), nullptr);

    const Config odd = utils::parse_config(R"({"video_path": "NaN.e\"Inf.mp4", "fps": -Infinity})");
    EXPECT_EQ(*utils::find(odd, "video_path"), Json("NaN.e\"Inf.mp4"));
    EXPECT_EQ(*utils::find(odd, "fps"), Json(-INF));
}

TEST(ParseConfig, RejectsWhatIsNotAnObject) {
    const std::string deep(600, '[');
    for (const char* text : {"", "[1, 2]", "\"text\"", "{\"fps\": }", "{\"a\": 1} x", "{\"a\": 01}",
                             "\xff\xfe{}", "{\"a\": \"\xc3\x28\"}", "{\"a\": [1,]}",
                             // a fraction or an exponent after a non-finite number
                             "{\"fps\": -Infe205}", "{\"fps\": NaN.5}", "[Infinity.0]"})
        EXPECT_THROW(utils::parse_config(text), std::runtime_error) << text;
    EXPECT_THROW(utils::parse_config("{\"device\": " + deep + "}"), std::runtime_error);
}

// The application folder without config.json, its log captured.
class ConfigFile : public test_support::AppFolderTest {};

TEST_F(ConfigFile, LoadFallsBackToDefaultsWithOneWarning) {
    EXPECT_EQ(utils::load_config(), utils::DEFAULT_CONFIG);
    EXPECT_EQ(log.str(), "") << "a missing file is no warning";

    test_support::write_all(utils::CONFIG_PATH, "[\"livepartner.exe\"]");
    EXPECT_EQ(utils::load_config(), utils::DEFAULT_CONFIG);
    EXPECT_EQ(log.str().rfind("[warning] 读取 config.json 失败，使用默认配置: ", 0), 0u)
        << log.str();
    EXPECT_EQ(log.lines(), 1);

    fs::remove(utils::CONFIG_PATH);
    fs::create_directory(utils::CONFIG_PATH);  // unreadable as a file
    EXPECT_EQ(utils::load_config(), utils::DEFAULT_CONFIG);
    EXPECT_EQ(log.lines(), 2);
    fs::remove(utils::CONFIG_PATH);
}

TEST_F(ConfigFile, SaveReplacesWholeOrNotAtAll) {
    Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, "video_path", "/videos/first.mp4");
    utils::save_config(cfg);
    EXPECT_EQ(test_support::read_all(utils::CONFIG_PATH), utils::config_text(cfg));
    EXPECT_EQ(utils::load_config(), cfg);

    // The temporary file cannot be created: the old file stays whole and the caller hears of it.
    fs::create_directory(utils::CONFIG_PATH + ".tmp" + std::to_string(getpid()));
    Config changed = cfg;
    utils::set(changed, "video_path", "/videos/second.mp4");
    EXPECT_THROW(utils::save_config(changed), std::system_error);
    EXPECT_EQ(test_support::read_all(utils::CONFIG_PATH), utils::config_text(cfg));
}

TEST(ConfigFlag, AnAbsentFlagCountsAsOnAndAnUnsetOneAsOff) {
    Config cfg = utils::DEFAULT_CONFIG;
    cfg.erase(cfg.begin() + 1);  // "loop" absent counts as on
    EXPECT_TRUE(utils::flag_on(cfg, "loop"));
    utils::set(cfg, "loop", 0);
    EXPECT_FALSE(utils::flag_on(cfg, "loop"));
}

}  // namespace
