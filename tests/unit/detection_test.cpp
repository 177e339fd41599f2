// Partner detection driven through scripted stand-ins of the process and window enumerators.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/executable.h"
#include "stream_contract/tray_settings.h"
#include "utils/app_files.h"
#include "utils/detection.h"
#include "watcher/watcher.h"

using utils::Json;
using utils::JsonArray;
using utils::JsonObject;

namespace {

// One scripted process; name and path go to the visitor as they stand, and either may be empty, as
// the keyword cases show.
struct FakeProcess {
    std::string name;
    std::string path;
};

// The desktop the FAKE enumerators read. Its counters let a test prove how much was scanned, not
// only what was found.
struct FakeDesktop {
    std::vector<FakeProcess> processes;
    std::vector<std::string> titles;
    // When set, the window enumerator throws instead of returning titles.
    bool windows_fail = false;
    // Counts calls to the process enumerator, while processes_visited counts the entries handed to
    // the visitor.
    int process_scans = 0;
    int processes_visited = 0;
    int window_scans = 0;
};

// Global because the FAKE lambdas capture nothing; SetUp reassigns it so no counter or process
// carries over between tests.
FakeDesktop g_desktop;

// The enumerators of g_desktop, counting what they are asked.
const utils::Enumerators FAKE{
    [](const std::function<bool(const platform::ProcessInfo&)>& visit) {
        // Counted before the loop, so a scan over an empty list still counts as one.
        ++g_desktop.process_scans;
        for (const FakeProcess& p : g_desktop.processes) {
            ++g_desktop.processes_visited;
            // A visitor returning true ends the walk at once. With the match second of four,
            // processes_visited stops at 2.
            if (visit(platform::ProcessInfo{p.name, p.path})) return true;
        }
        return false;
    },
    [] {
        ++g_desktop.window_scans;
        // Thrown out of the enumerator; FailuresOfTheWindowTestCountAsNoMatch expects detection to
        // turn it into false.
        if (g_desktop.windows_fail) throw std::runtime_error("display went away");
        return g_desktop.titles;
    },
};

class Detection : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three ordinary processes, none holding a partner keyword; the kernel thread has an empty
        // path.
        g_desktop = FakeDesktop{};
        g_desktop.processes = {{"systemd", "/usr/lib/systemd/systemd"},
                               {"bash", "/usr/bin/bash"},
                               {"kworker/0:1", ""}};
    }
    // Only target_processes differs from the defaults, so a case's outcome rests on its keywords
    // alone.
    static utils::Config config_with(Json keywords) {
        utils::Config cfg = utils::DEFAULT_CONFIG;
        utils::set(cfg, "target_processes", std::move(keywords));
        return cfg;
    }
    // Detection as the watcher asks it, with the keywords of `cfg` as the tray reads them.
    static bool target_active(const utils::Config& cfg, const utils::Enumerators& look) {
        // The keywords pass through tray_settings first, so these tests also cover how the tray
        // reads and rejects them.
        return utils::partner_running(stream_contract::tray_settings(cfg).partner_keywords, look);
    }
};

// One row: keywords as a config would hold them, one process added to the base three, and whether
// detection must find it.
struct KeywordCase {
    const char* what;
    Json keywords;
    FakeProcess process;
    bool found;
};

TEST_F(Detection, KeywordsAreNormalisedAndMatchNameOrPath) {
    const std::vector<KeywordCase> cases = {
        {"letter case ignored",
         JsonArray{"livepartner.exe"},
         {"LivePartner.EXE", "/opt/x/LivePartner.EXE"},
         true},
        {"keyword stripped and lowered",
         JsonArray{" \tLIVEPARTNER.exe\n"},
         {"livepartner.exe", ""},
         true},
        {"ideographic spaces stripped",
         JsonArray{"\u3000直播伴侣\u3000"},
         {"main.exe", "/opt/直播伴侣/main.exe"},
         true},
        {"Chinese name in the path only",
         JsonArray{"livepartner.exe", "直播伴侣"},
         {"sleep", "/tmp/直播伴侣/sleep"},
         true},
        {"full-width letters lowered",
         JsonArray{"ＬＩＶＥ直播"},
         {"", "/opt/ＬＩＶＥ直播/app"},
         true},
        {"dotted capital I lowered as Unicode does", JsonArray{"İzmir"}, {"İZMIR-tool", ""}, true},
        {"dotted capital I is not a plain i", JsonArray{"izmir"}, {"İZMIR-tool", ""}, false},
        {"integer by its decimal text", JsonArray{12345}, {"app12345", ""}, true},
        {"float by its text", JsonArray{1.5}, {"tool-v1.5", ""}, true},
        {"a single text is one keyword", Json("livepartner.exe"), {"livepartner.exe", ""}, true},
        {"a single text is not split into letters", Json("xyz"), {"x", "/x"}, false},
        {"a single number is one keyword", Json(42), {"build42", ""}, true},
        {"name empty, path still tested", JsonArray{"partner"}, {"", "/opt/partner/bin"}, true},
        {"path empty, name still tested", JsonArray{"partner"}, {"partner", ""}, true},
        {"substring of neither",
         JsonArray{"livepartner.exe"},
         {"livepartner.ex", "/opt/livepartner.ex"},
         false},
    };
    for (const KeywordCase& c : cases) {
        // Called per case so each case sees only the base processes plus its own; otherwise an
        // earlier match would hide a later expected false.
        SetUp();
        g_desktop.processes.push_back(c.process);
        // Raw keywords go straight to is_process_running here, without tray_settings.
        EXPECT_EQ(utils::is_process_running(c.keywords, FAKE), c.found) << c.what;
    }
}

TEST_F(Detection, NoKeywordsLeftEnumeratesNothing) {
    // A matching process and title are both present, so false can only come from having no
    // keywords.
    g_desktop.processes.push_back({"livepartner.exe", "/opt/livepartner.exe"});
    g_desktop.titles = {"直播伴侣"};
    const std::vector<std::pair<const char*, utils::Config>> cases = {
        {"empty list", config_with(JsonArray{})},
        {"blank entries", config_with(JsonArray{"", "   ", "\u3000"})},
        {"null", config_with(nullptr)},
        {"key absent",
         [] {
             utils::Config cfg = utils::DEFAULT_CONFIG;
             // Removes the key itself, unlike the null case, which keeps it with a null value.
             std::erase_if(cfg, [](const auto& kv) { return kv.first == "target_processes"; });
             return cfg;
         }()},
    };
    for (const auto& [what, cfg] : cases) {
        EXPECT_FALSE(target_active(cfg, FAKE)) << what;
    }
    // The counters add up over all four cases, so zero means none of them enumerated anything.
    EXPECT_EQ(g_desktop.process_scans, 0);
    EXPECT_EQ(g_desktop.window_scans, 0);
}

TEST_F(Detection, ScanStopsAtTheFirstMatch) {
    g_desktop.processes = {{"a", "/a"}, {"livepartner.exe", "/b"}, {"c", "/c"}, {"d", "/d"}};
    EXPECT_TRUE(utils::is_process_running(JsonArray{"livepartner.exe"}, FAKE));
    EXPECT_EQ(g_desktop.processes_visited, 2);
}

TEST_F(Detection, OwnExecutableAndItsStreamerNeverCount) {
    // The application folder itself carries the keyword, as a folder named 直播伴侣 would.
    const std::string own = platform::executable_path();
    stream_contract::TrayConfig cfg(utils::DEFAULT_CONFIG);
    const std::string streamer = watcher::Watcher(cfg).streamer_command().front();
    g_desktop.processes.push_back({"self", own});
    g_desktop.processes.push_back({utils::EXE_NAME, streamer});
    // Both entries carry the keyword, yet neither counts.
    EXPECT_FALSE(utils::is_process_running(JsonArray{utils::APP_DIR}, FAKE));
    EXPECT_FALSE(utils::is_process_running(JsonArray{utils::EXE_NAME}, FAKE));

    // The system may report our own path in other letter case (as it was typed at the start):
    // on Windows that is the same file, elsewhere another one.
    std::string recased = own;
    // Swaps the case of each ASCII letter by 32, so "/opt/App" becomes "/OPT/aPP"; other bytes
    // stay.
    for (char& c : recased) c = c >= 'a' && c <= 'z' ? c - 32 : (c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The path must hold an ASCII letter, or the recased copy would equal own and test nothing.
    ASSERT_NE(recased, own);
    g_desktop.processes.push_back({"self", recased});
#ifdef _WIN32
    EXPECT_FALSE(utils::is_process_running(JsonArray{utils::APP_DIR}, FAKE));
#else
    EXPECT_TRUE(utils::is_process_running(JsonArray{utils::APP_DIR}, FAKE));
#endif
    g_desktop.processes.pop_back();

    // A copy of the same program elsewhere is another program.
    g_desktop.processes.push_back({utils::EXE_NAME, "/elsewhere/" + std::string(utils::EXE_NAME)});
    EXPECT_TRUE(utils::is_process_running(JsonArray{utils::EXE_NAME}, FAKE));
}

TEST_F(Detection, WindowsAreAskedOnlyWhenNoProcessMatches) {
    g_desktop.titles = {"终端", "直播伴侣 - 主窗口"};
    g_desktop.processes.push_back({"livepartner.exe", ""});
    EXPECT_TRUE(target_active(utils::DEFAULT_CONFIG, FAKE));
    // A process matched first, so the titles were never asked for.
    EXPECT_EQ(g_desktop.window_scans, 0);

    g_desktop.processes.pop_back();
    // With the process gone, only the second title can match, and one window scan happens.
    EXPECT_TRUE(target_active(utils::DEFAULT_CONFIG, FAKE));
    EXPECT_EQ(g_desktop.window_scans, 1);

    // Titles match regardless of letter case, but a space inside the keyword breaks the match.
    g_desktop.titles = {"终端", "LivePartner.EXE 设置"};
    EXPECT_TRUE(target_active(utils::DEFAULT_CONFIG, FAKE));
    g_desktop.titles = {"终端", "直播 伴侣"};
    EXPECT_FALSE(target_active(utils::DEFAULT_CONFIG, FAKE));
}

TEST_F(Detection, FailuresOfTheWindowTestCountAsNoMatch) {
    g_desktop.titles = {"直播伴侣"};
    g_desktop.windows_fail = true;
    EXPECT_FALSE(target_active(utils::DEFAULT_CONFIG, FAKE));
    g_desktop.windows_fail = false;
    // A bool as keywords gives false here, while through tray_settings it throws, as the next test
    // shows.
    EXPECT_FALSE(utils::window_title_matches(Json(true), FAKE));
}

TEST_F(Detection, KeywordsThatAreNotAListReachTheCaller) {
    for (const Json& bad : {Json(true), Json(JsonObject{{"livepartner.exe", 1}})}) {
        EXPECT_THROW(target_active(config_with(bad), FAKE), std::runtime_error)
            << utils::to_json(bad);
    }
    // The error comes before any scan.
    EXPECT_EQ(g_desktop.process_scans, 0);
}

}  // namespace
