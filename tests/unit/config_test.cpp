/*
 * Checks the config code against Python's json module: run_python pipes a script through
 * /usr/bin/python3, and python_config_text builds the reference file text that config_text must
 * match byte for byte. It also covers parsing, the fallback to defaults on a bad file,
 * all-or-nothing saves, removal of temporary files left by interrupted saves, the stop flag, the
 * heartbeat file and the unset rules. FilesTest starts each test with no config.json, stop flag or
 * logs folder. It also routes spdlog's default logger into an ostringstream, so a test can assert
 * exactly which warnings and info lines were written.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/parent_process.h"
#include "utils/app_files.h"
#include "utils/config.h"
#include "utils/interrupted_saves.h"
#include "utils/log.h"
#include "utils/watched_streamer.h"

namespace fs = std::filesystem;
using utils::Config;
using utils::Json;
using utils::JsonArray;
using utils::JsonObject;

namespace {

// The script goes inside single quotes on a /bin/sh command line, so it must not contain a single
// quote itself; double quotes and backslashes pass through unchanged.
std::string run_python(const std::string& script) {
    const std::string cmd = "/usr/bin/python3 -c '" + script + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // A non-zero exit from Python fails the calling test, but whatever it printed is still
    // returned.
    EXPECT_EQ(pclose(pipe), 0) << script;
    return out;
}

// What Python's json module writes for the defaults with "fps" set to the literal.
std::string python_config_text(const std::string& fps_literal) {
    // The dict repeats the defaults in DEFAULT_CONFIG's order, and Python evaluates the literal as
    // it is given. For example, "float(\"nan\")" makes json.dumps write NaN. Newlines become CRLF
    // to match config_text's line ends.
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

std::string read_all(const std::string& path) {
    // Binary mode, so CRLF line ends reach the comparison untranslated on Windows as well.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string& path, std::string_view text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller's next line reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct SaveCase {
    const char* python;  // the same value as a Python literal
    // The same value as a Json, set into "fps" on the C++ side.
    Json value;
};

// Found by googletest through argument-dependent lookup, so a failing case is reported by its
// Python literal instead of a byte dump.
void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.python;
}

class SaveMatchesPython : public testing::TestWithParam<SaveCase> {};

// The whole saved file is compared, not just the fps line, so indentation, key order and line ends
// are checked for every value kind.
TEST_P(SaveMatchesPython, ByteForByte) {
    Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, "fps", GetParam().value);
    EXPECT_EQ(utils::config_text(cfg), python_config_text(GetParam().python)) << GetParam().python;
    // The one-line form of log messages is Python's default layout.
    EXPECT_EQ(utils::to_json_line(GetParam().value),
              run_python("import json,sys\nsys.stdout.write(json.dumps(" +
                         std::string(GetParam().python) + ", ensure_ascii=False))"));
}

// NaN never compares equal to itself, so tests that load it check std::isnan instead of equality.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The pairs 1e15/1e16 and 0.0001/1e-05 sit on either side of the points where Python's float repr
// switches between plain and exponent notation. The integers include int64's maximum and uint64's
// maximum, which int64 cannot hold. Test names use the index because Python literals are not valid
// identifiers.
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
    // Includes subnormals, values that underflow to zero with their sign kept, values at and past
    // the largest double, and integers at the int64 and uint64 limits.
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
        // Each number becomes the fps value of a one-key object; every other key comes from the
        // defaults.
        const Config cfg = utils::parse_config(std::string("{\"fps\": ") + number + "}");
        // Python parses the same text through json.loads; the numbers hold no quotes or
        // backslashes, so they can sit directly inside a Python string literal.
        EXPECT_EQ(utils::config_text(cfg),
                  python_config_text(std::string("json.loads(\"") + number + "\")"))
            << number;
    }
}

TEST(SaveConfig, DefaultsAreTheDocumentedText) {
    // The documented layout: CRLF line ends, two-space indentation, DEFAULT_CONFIG's key order,
    // non-ASCII written as UTF-8, and no line end after the closing brace.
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
    // Values of unexpected types are stored as they are: a string for a width, a double for a
    // height, and an object for device holding -infinity and 2^63, which is past int64.
    utils::set(cfg, "fps", NaN);
    utils::set(cfg, "output_width", "640");
    utils::set(cfg, "output_height", 25.0);
    utils::set(cfg, "device", JsonObject{{"z", -INF}, {"a", std::uint64_t{1} << 63}});
    const std::string text = utils::config_text(cfg);
    const Config back = utils::parse_config(text);
    // Saving what was loaded must reproduce the text exactly, so each value keeps its type and
    // spelling through the round trip.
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
    // Json equality on the strings shows that the escape was read back into the same value it was
    // loaded as.
    EXPECT_EQ(*utils::find(back, "video_path"), *utils::find(cfg, "video_path"));
    EXPECT_EQ(*utils::find(back, "loop"), Json(false));
}

TEST(ParseConfig, MergesKnownKeysInDefaultOrder) {
    // Leading UTF-8 byte order mark, an unknown key, a duplicate "fps" with a string first and a
    // number second, and no "loop" at all.
    const Config cfg = utils::parse_config(
        "\xEF\xBB\xBF{\"extra\": 1, \"fps\": \"25\", \"video_path\": \"a.mp4\", \"fps\": 24.0}");
    // The result always has exactly the default keys in the default order, whatever order and
    // extras the file has.
    ASSERT_EQ(cfg.size(), utils::DEFAULT_CONFIG.size());
    for (size_t i = 0; i < cfg.size(); ++i) EXPECT_EQ(cfg[i].first, utils::DEFAULT_CONFIG[i].first);
    EXPECT_EQ(*utils::find(cfg, "video_path"), Json("a.mp4"));
    EXPECT_EQ(*utils::find(cfg, "fps"), Json(24.0));  // the last duplicate wins, as in Python
    EXPECT_EQ(*utils::find(cfg, "loop"), Json(true));
    EXPECT_EQ(utils::find(cfg, "extra"), nullptr);

    // Text that looks like NaN or Infinity inside a string stays a string, while a bare -Infinity
    // parses as negative infinity.
    const Config odd = utils::parse_config(R"({"video_path": "NaN.e\"Inf.mp4", "fps": -Infinity})");
    EXPECT_EQ(*utils::find(odd, "video_path"), Json("NaN.e\"Inf.mp4"));
    EXPECT_EQ(*utils::find(odd, "fps"), Json(-INF));
}

TEST(ParseConfig, RejectsWhatIsNotAnObject) {
    // 600 unclosed brackets nested as the device value; parsing this must end in runtime_error as
    // well.
    const std::string deep(600, '[');
    // In turn: empty text, non-object JSON, a missing value, trailing text, a leading zero, UTF-16
    // byte order mark bytes, invalid UTF-8 inside a string, and a trailing comma.
    for (const char* text : {"", "[1, 2]", "\"text\"", "{\"fps\": }", "{\"a\": 1} x", "{\"a\": 01}",
                             "\xff\xfe{}", "{\"a\": \"\xc3\x28\"}", "{\"a\": [1,]}",
                             // a fraction or an exponent after a non-finite number
                             "{\"fps\": -Infe205}", "{\"fps\": NaN.5}", "[Infinity.0]"})
        EXPECT_THROW(utils::parse_config(text), std::runtime_error) << text;
    EXPECT_THROW(utils::parse_config("{\"device\": " + deep + "}"), std::runtime_error);
}

class FilesTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(utils::LOG_DIR);
        fs::remove(utils::CONFIG_PATH);
        fs::remove(utils::STOP_FLAG);
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // Only the level and message are kept, so expectations can spell out whole lines such as
        // "[warning] ...".
        sink->set_pattern("[%l] %v");
        previous = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    void TearDown() override {
        spdlog::set_default_logger(previous);
        fs::remove(utils::CONFIG_PATH);
        // remove_all because SaveReplacesWholeOrNotAtAll leaves a directory under this process's
        // temporary-file name.
        fs::remove_all(utils::CONFIG_PATH + ".tmp" + std::to_string(getpid()));
    }
    // One message is one line, so this counts the log messages written so far.
    long lines() const {
        const std::string text = log.str();
        return std::count(text.begin(), text.end(), '\n');
    }
    std::ostringstream log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::shared_ptr<spdlog::logger> previous;
};

// A missing file, a file that is not an object, and a directory in the file's place all yield the
// defaults. Only the last two log a warning, one each.
TEST_F(FilesTest, LoadFallsBackToDefaultsWithOneWarning) {
    EXPECT_EQ(utils::load_config(), utils::DEFAULT_CONFIG);
    EXPECT_EQ(log.str(), "") << "a missing file is no warning";

    write_all(utils::CONFIG_PATH, "[\"livepartner.exe\"]");
    EXPECT_EQ(utils::load_config(), utils::DEFAULT_CONFIG);
    EXPECT_EQ(log.str().rfind("[warning] 读取 config.json 失败，使用默认配置: ", 0), 0u)
        << log.str();
    EXPECT_EQ(lines(), 1);

    fs::remove(utils::CONFIG_PATH);
    fs::create_directory(utils::CONFIG_PATH);  // unreadable as a file
    EXPECT_EQ(utils::load_config(), utils::DEFAULT_CONFIG);
    EXPECT_EQ(lines(), 2);
    fs::remove(utils::CONFIG_PATH);
}

TEST_F(FilesTest, SaveReplacesWholeOrNotAtAll) {
    Config cfg = utils::DEFAULT_CONFIG;
    utils::set(cfg, "video_path", "/videos/first.mp4");
    utils::save_config(cfg);
    EXPECT_EQ(read_all(utils::CONFIG_PATH), utils::config_text(cfg));
    EXPECT_EQ(utils::load_config(), cfg);

    // The temporary file cannot be created: the old file stays whole and the caller hears of it.
    fs::create_directory(utils::CONFIG_PATH + ".tmp" + std::to_string(getpid()));
    Config changed = cfg;
    utils::set(changed, "video_path", "/videos/second.mp4");
    // save_config throws because the directory stands where the temporary file must go, and it
    // does so before the destination file is touched.
    EXPECT_THROW(utils::save_config(changed), std::system_error);
    EXPECT_EQ(read_all(utils::CONFIG_PATH), utils::config_text(cfg));
}

// Names the file while whose existence the helper process below stays.
const char* const STAY_WHILE_VAR = "FW_STAY_WHILE";

// Not a test on its own: the body of the process that InterruptedSavesGoOnceTheirProcessEnded
// starts, which stays until its file has gone, at most a minute.
TEST(SavingProcess, StaysWhileItsFileIsThere) {
    // Outside the spawned helper the variable is unset, so the test skips and an ordinary run
    // passes.
    const char* file = std::getenv(STAY_WHILE_VAR);
    if (!file) GTEST_SKIP() << "a helper of FilesTest";
    // The deadline keeps a helper whose parent died before removing the file from waiting forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(FilesTest, InterruptedSavesGoOnceTheirProcessEnded) {
    const std::string stay = utils::path_in(utils::APP_DIR, "stay");
    write_all(stay, "");
    // The helper is this same test executable, run on SavingProcess alone. It gives the test a
    // live process with a known pid, whose temporary-file names count as another process's save
    // under way.
    platform::ChildHandle saver =
        platform::spawn_child({platform::executable_path(), "--gtest_filter=SavingProcess.*"},
                              utils::APP_DIR, {std::string(STAY_WHILE_VAR) + "=" + stay});
    const int pid = platform::child_pid(*saver);
    // config.json, and a file the program saves in a folder it shares with other programs (as
    // the logon entry's), each with names like its temporary files that the program never
    // writes, none of them removed.
    const std::string elsewhere = utils::path_in(utils::APP_DIR, "shared folder");
    fs::create_directory(utils::fs_path(elsewhere));
    struct Saved {
        std::string path;
        std::string theirs, own;
        std::vector<std::string> others;
    };
    std::vector<Saved> saved;
    for (const std::string& path :
         {utils::CONFIG_PATH, utils::path_in(elsewhere, "Framewarden.desktop")}) {
        const std::string p = std::to_string(pid);
        const std::string folder = utils::utf8_path(utils::fs_path(path).parent_path());
        // For each saved file: the helper's temporary path, this process's own temporary path, and
        // near-miss names. The near misses differ in suffix, digits or base name, and must never
        // be removed.
        saved.push_back(
            {path,
             platform::save_temporary_path(path, pid),
             platform::save_temporary_path(path, platform::own_pid()),
             {path + ".tmp", path + ".tmpx", path + ".tmp0", path + ".tmp0" + p,
              path + ".tmp" + p + ".bak", path + ".tmp-" + p, path + ".new" + p,
              utils::path_in(folder, "other.json.tmp" + p), path + ".tmp" + p + "0000000000"}});
    }
    for (const Saved& s : saved) {
        for (const std::string& path : s.others) write_all(path, "{");
        write_all(s.path, "{}");
        write_all(s.theirs, "{\"video_path\": ");
        // Ours by its name but a folder: no save leaves one.
        fs::create_directory(utils::fs_path(s.own));
    }

    // A save of a running process may be under way.
    for (const Saved& s : saved) {
        // While the helper lives, its temporary file is kept. This process's own path is kept too,
        // because it is a directory.
        utils::remove_interrupted_saves_of(s.path);
        EXPECT_TRUE(fs::exists(utils::fs_path(s.theirs))) << s.theirs;
        EXPECT_TRUE(fs::is_directory(utils::fs_path(s.own))) << s.own;
    }
    // Files left alone produce no log line.
    EXPECT_EQ(log.str(), "");

    // Removing the stay file lets the helper return; after that its pid belongs to a process that
    // has ended.
    fs::remove(utils::fs_path(stay));
    ASSERT_TRUE(platform::wait_child(*saver, 60));
    std::vector<std::string> expected;
    for (const Saved& s : saved) {
        // The directory is replaced with a file, which is removed even though its owner, this
        // process, is still running.
        fs::remove(utils::fs_path(s.own));
        write_all(s.own, "{");
        utils::remove_interrupted_saves_of(s.path);
        EXPECT_FALSE(fs::exists(utils::fs_path(s.theirs))) << s.theirs;
        EXPECT_FALSE(fs::exists(utils::fs_path(s.own))) << s.own;
        for (const std::string& path : s.others) {
            // Every near-miss name survives, and the saved file itself keeps its "{}" contents.
            EXPECT_TRUE(fs::exists(utils::fs_path(path))) << path;
            fs::remove(utils::fs_path(path));
        }
        EXPECT_EQ(read_all(s.path), "{}");
        // Exactly one info line is expected for each removed file, two per saved path.
        expected.push_back("[info] 已删除中断的保存留下的临时文件: " + s.own);
        expected.push_back("[info] 已删除中断的保存留下的临时文件: " + s.theirs);
    }
    // A folder not made yet holds nothing to remove, and that is no warning.
    utils::remove_interrupted_saves_of(utils::path_in(elsewhere + "-none", "Framewarden.desktop"));
    fs::remove_all(utils::fs_path(elsewhere));

    std::vector<std::string> lines;
    std::istringstream in(log.str());
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) line.pop_back();  // the log's line end on Windows
        lines.push_back(line);
    }
    // Sorted because the order of removals within a folder is not fixed.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(FilesTest, StopFlagIsAFileOfPresence) {
    // Only the flag file's existence counts: request_stop_streamer writes "stop", and an empty
    // file requests a stop just as well.
    EXPECT_FALSE(utils::stop_requested());
    utils::clear_stop_flag();  // a missing flag is no error
    utils::request_stop_streamer();
    EXPECT_EQ(read_all(utils::STOP_FLAG), "stop");
    utils::clear_stop_flag();
    EXPECT_FALSE(utils::stop_requested());
    write_all(utils::STOP_FLAG, "");
    EXPECT_TRUE(utils::stop_requested());
    utils::clear_stop_flag();
}

TEST_F(FilesTest, HeartbeatIsOneShortestNumber) {
    EXPECT_EQ(utils::heartbeat_age(), std::nullopt);
    utils::touch_heartbeat();
    const std::string text = read_all(utils::HEARTBEAT_FILE);
    // The file holds the shortest text that reads back to the same double, with no line end.
    EXPECT_EQ(text, utils::format_double(std::stod(text)));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    const auto age = utils::heartbeat_age();
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 0.0);
    EXPECT_LT(*age, 5.0);

    // Empty, blank, non-numeric and partly numeric contents all count as no heartbeat, not as an
    // error.
    for (const char* text : {"", "  ", "abc", "12abc", "1.5.5"}) {
        write_all(utils::HEARTBEAT_FILE, text);
        EXPECT_EQ(utils::heartbeat_age(), std::nullopt) << text;
    }
    // Surrounding spaces and a CRLF are accepted; the age is the current wall-clock time minus the
    // stored time, here about now minus 100.5.
    write_all(utils::HEARTBEAT_FILE, " 100.5\r\n");
    EXPECT_NEAR(*utils::heartbeat_age(), utils::wall_clock_seconds() - 100.5, 1.0);
}

TEST(Unset, TheSixUnsetValues) {
    for (const Json& v :
         {Json(), Json(false), Json(0), Json(0.0), Json(""), Json(JsonArray{}), Json(JsonObject{})})
        EXPECT_TRUE(utils::is_unset(v)) << utils::to_json(v);
    // A non-empty string such as "0", and an array holding only null, are set values.
    for (const Json& v : {Json(true), Json(-1), Json(0.5), Json("0"), Json(JsonArray{nullptr})})
        EXPECT_FALSE(utils::is_unset(v)) << utils::to_json(v);
    Config cfg = utils::DEFAULT_CONFIG;
    // Index 1 is "loop" in DEFAULT_CONFIG's order; removing it shows an absent flag reads as on,
    // while an explicit 0 reads as off.
    cfg.erase(cfg.begin() + 1);  // "loop" absent counts as on
    EXPECT_TRUE(utils::flag_on(cfg, "loop"));
    utils::set(cfg, "loop", 0);
    EXPECT_FALSE(utils::flag_on(cfg, "loop"));
}

}  // namespace
