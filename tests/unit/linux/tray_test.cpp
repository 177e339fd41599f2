// The Linux tray backend: menu texts, check marks, refreshes from other threads, the loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"

namespace {

using Kind = platform::TrayItem::Kind;

class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/fw-tray-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_dir = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
        // No session bus: the indicator falls back to its own icon, and nothing is autolaunched.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        tray_thread = std::this_thread::get_id();
    }
    void TearDown() override {
        tray.reset();
        std::filesystem::remove_all(runtime_dir);
    }

    platform::TrayIconSpec spec() {
        platform::TrayIconSpec s;
        s.id = "FramewardenTest";
        s.image = {2, 2, std::vector<std::uint8_t>(16, 255)};
        s.title = "测试";
        s.items.push_back({Kind::normal,
                           [this]() -> std::optional<std::string> {
                               if (std::this_thread::get_id() != tray_thread) ++off_thread;
                               return "a_b " + std::to_string(++evaluations);
                           },
                           {},
                           {}});
        s.items.push_back({Kind::separator, {}, {}, {}});
        s.items.push_back({Kind::check, []() -> std::optional<std::string> { return "check"; },
                           [this] { return checked.load(); }, [this] { ++check_actions; }});
        s.items.push_back({Kind::normal,
                           []() -> std::optional<std::string> { return "reenter"; },
                           {},
                           [this] {
                               ++outer_actions;
                               gtk_menu_item_activate(GTK_MENU_ITEM(widget(2)));
                           }});
        s.items.push_back({Kind::normal,
                           [this]() -> std::optional<std::string> {
                               if (keep_label) return std::nullopt;
                               return "kept";
                           },
                           {},
                           [] {}});
        s.on_terminate = [this] {
            ++terminations;
            platform::end_tray_loop(*tray);
        };
        return s;
    }

    // The menu's items as GTK holds them, found through the menu's own toplevel.
    GtkWidget* widget(size_t index) {
        GList* toplevels = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = toplevels; l && !found; l = l->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
            if (!child || !GTK_IS_MENU(child)) continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(child));
            if (g_list_length(items) == 5) found = GTK_WIDGET(g_list_nth_data(items, index));
            g_list_free(items);
        }
        g_list_free(toplevels);
        return found;
    }

    std::string label(size_t index) {
        return gtk_menu_item_get_label(GTK_MENU_ITEM(widget(index)));
    }
    bool active(size_t index) {
        return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget(index)));
    }

    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Calls refresh_tray from another thread while this one runs no loop at all.
    void refresh_from_another_thread(int times) {
        auto done = std::async(std::launch::async, [this, times] {
            for (int i = 0; i < times; ++i) platform::refresh_tray(*tray);
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "refresh_tray waited for the tray thread";
    }

    // The folders holding this test's icon in the runtime folder. GLib reads XDG_RUNTIME_DIR
    // once per process, so another test may have fixed a folder other than ours before.
    std::vector<std::filesystem::path> icon_folders() {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(g_get_user_runtime_dir()))
            if (std::filesystem::exists(entry.path() / "FramewardenTest.png"))
                found.push_back(entry.path());
        return found;
    }

    std::string runtime_dir;
    std::thread::id tray_thread;
    platform::TrayPtr tray;
    std::atomic<int> evaluations{0}, off_thread{0}, check_actions{0}, outer_actions{0};
    std::atomic<bool> checked{false}, keep_label{false};
    int terminations = 0;
};

TEST_F(Tray, ItemsShowTheirKindsTextsAndState) {
    tray = platform::create_tray(spec());
    ASSERT_NE(widget(0), nullptr);
    EXPECT_EQ(label(0), "a__b 1") << "labels are mnemonics with '_' doubled";
    EXPECT_FALSE(gtk_widget_get_sensitive(widget(0))) << "an item without an action is disabled";
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(widget(1)));
    EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(widget(2)));
    EXPECT_FALSE(active(2));
    EXPECT_TRUE(gtk_widget_get_sensitive(widget(3)));
    EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(widget(3)));
    // The icon went into a private folder of its own.
    const auto folders = icon_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(std::filesystem::status(folders[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    tray.reset();
    EXPECT_FALSE(std::filesystem::exists(folders[0])) << "the icon outlived the tray";
}

// GDK would set OpenGL up on the display (Xvfb has GLX) and map Mesa with LLVM, some 50 MB
// for a process that never draws with it; the switch that prevents it is not passed on.
TEST_F(Tray, MapsNoOpenGLDriverAndLeavesTheEnvironmentAlone) {
    ::unsetenv("GDK_GL");
    tray = platform::create_tray(spec());
    EXPECT_EQ(::getenv("GDK_GL"), nullptr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        EXPECT_EQ(line.find("_dri.so"), std::string::npos) << line;
        EXPECT_EQ(line.find("libLLVM"), std::string::npos) << line;
    }
}

TEST_F(Tray, RefreshesFromAnotherThreadNeverWaitAndRunOnTheTrayThread) {
    tray = platform::create_tray(spec());
    ASSERT_EQ(evaluations, 1);
    refresh_from_another_thread(1000);
    EXPECT_EQ(evaluations, 1) << "texts were evaluated off the tray loop";
    drain();
    EXPECT_EQ(evaluations, 2) << "refreshes still pending are one";
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(label(0), "a__b 2");
}

TEST_F(Tray, CheckMarkFollowsItsStateWithoutRunningTheAction) {
    tray = platform::create_tray(spec());
    checked = true;
    platform::refresh_tray(*tray);
    drain();
    EXPECT_TRUE(active(2));
    checked = false;
    platform::refresh_tray(*tray);
    drain();
    EXPECT_FALSE(active(2));
    EXPECT_EQ(check_actions, 0) << "setting the mark re-ran the action";

    // A click toggles the mark by itself; afterwards it shows the state again.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(2)));
    EXPECT_EQ(check_actions, 1);
    EXPECT_FALSE(active(2));
}

TEST_F(Tray, AClickWhileAnActionRunsIsDropped) {
    tray = platform::create_tray(spec());
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(3)));
    EXPECT_EQ(outer_actions, 1);
    EXPECT_EQ(check_actions, 0);
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(2)));
    EXPECT_EQ(check_actions, 1) << "the guard outlived the action";
}

TEST_F(Tray, ATextOfNoneKeepsTheLabelShown) {
    tray = platform::create_tray(spec());
    EXPECT_EQ(label(4), "kept");
    keep_label = true;
    platform::refresh_tray(*tray);
    drain();
    EXPECT_EQ(label(4), "kept");
}

TEST_F(Tray, LoopEndsOnRequestAndLaterRefreshesAreDropped) {
    tray = platform::create_tray(spec());
    g_idle_add(
        [](gpointer data) {
            platform::end_tray_loop(*static_cast<platform::Tray*>(data));
            return G_SOURCE_REMOVE;
        },
        tray.get());
    platform::run_tray_loop(*tray);
    const int before = evaluations;
    refresh_from_another_thread(10);
    drain();
    EXPECT_EQ(evaluations, before);
}

TEST_F(Tray, TerminationSignalsRunTheTerminateCallback) {
    for (int sig : {SIGTERM, SIGINT}) {
        tray = platform::create_tray(spec());
        terminations = 0;
        g_idle_add(
            [](gpointer data) {
                ::kill(::getpid(), GPOINTER_TO_INT(data));
                return G_SOURCE_REMOVE;
            },
            GINT_TO_POINTER(sig));
        platform::run_tray_loop(*tray);
        EXPECT_EQ(terminations, 1) << sig;
        tray.reset();
    }
}

}  // namespace
