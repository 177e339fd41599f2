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

// A submenu whose list changes: a radio group, a separator, a second group, and a last item
// while `longer` is set. Choosing a radio item makes it the chosen one.
class Submenu : public Tray {
  protected:
    platform::TrayIconSpec submenu_spec() {
        platform::TrayIconSpec s = spec();
        s.items.insert(s.items.begin(), {Kind::submenu, fixed("choices"), {}, {}, false, [this] {
                                             ++asked;
                                             return choices();
                                         }});
        return s;
    }

    std::vector<platform::TrayItem> choices() {
        std::vector<platform::TrayItem> items;
        for (int i = 0; i < 3; ++i)
            items.push_back({Kind::radio, fixed(prefix + std::to_string(i)),
                             [this, i] { return chosen == i || (both && i == 1); },
                             [this, i] {
                                 chosen = i;
                                 if (nested) nested();
                             }});
        items.push_back({Kind::separator, {}, {}, {}});
        // A group of its own, which asks for its mark whatever the first one shows.
        items.push_back({Kind::radio, fixed("other"), [] { return true; }, [] {}});
        if (longer) items.push_back({Kind::normal, fixed("last"), {}, {}});
        return items;
    }

    static std::function<std::optional<std::string>()> fixed(std::string text) {
        return [text = std::move(text)] { return std::optional<std::string>(text); };
    }

    // The submenu's items as GTK holds them.
    std::vector<GtkWidget*> children() {
        GtkWidget* top = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l && !top; l = l->next) {
            GtkWidget* menu = gtk_bin_get_child(GTK_BIN(l->data));
            if (!menu || !GTK_IS_MENU(menu)) continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
            if (items && GTK_IS_MENU_ITEM(items->data) &&
                gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)) == std::string("choices"))
                top = GTK_WIDGET(items->data);
            g_list_free(items);
        }
        g_list_free(toplevels);
        submenu_item = top;
        std::vector<GtkWidget*> found;
        if (!top) return found;
        GList* items = gtk_container_get_children(
            GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))));
        for (GList* l = items; l; l = l->next) found.push_back(GTK_WIDGET(l->data));
        g_list_free(items);
        return found;
    }

    // Each item's mark, '-' for an item without one.
    std::string marks() {
        std::string out;
        for (GtkWidget* item : children())
            out += GTK_IS_CHECK_MENU_ITEM(item)
                       ? (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? '1' : '0')
                       : '-';
        return out;
    }

    void refresh() {
        platform::refresh_tray(*tray);
        drain();
    }

    GtkWidget* submenu_item = nullptr;
    std::string prefix = "size ";
    std::atomic<int> asked{0}, chosen{0};
    std::atomic<bool> both{false}, longer{false};
    std::function<void()> nested;
};

TEST_F(Submenu, RadioGroupsShowOneMarkEachAndFollowTheChoice) {
    tray = platform::create_tray(submenu_spec());
    std::vector<GtkWidget*> items = children();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[1])), std::string("size 1"));
    for (size_t i : {0u, 1u, 2u, 4u}) {
        ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[i])) << i;
        EXPECT_TRUE(gtk_check_menu_item_get_draw_as_radio(GTK_CHECK_MENU_ITEM(items[i]))) << i;
    }
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[3]));
    EXPECT_EQ(marks(), "100-1");
    // Two of a group asking for the mark: the first shows it.
    both = true;
    refresh();
    EXPECT_EQ(marks(), "100-1");
    both = false;

    // A click marks the item chosen and unmarks the one before, at once.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
    EXPECT_EQ(chosen, 2);
    EXPECT_EQ(marks(), "001-1");
    // Chosen again: the click does not take its mark away.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
    EXPECT_EQ(marks(), "001-1");
    EXPECT_TRUE(gtk_widget_get_sensitive(submenu_item));
}

TEST_F(Submenu, ItsItemsAreAskedAgainAtARefreshAndWhenItOpens) {
    tray = platform::create_tray(submenu_spec());
    const std::vector<GtkWidget*> before = children();
    ASSERT_EQ(before.size(), 5u);
    // The same kinds: the same widgets, with the new labels.
    prefix = "side ";
    refresh();
    EXPECT_EQ(children(), before);
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(before[0])), std::string("side 0"));

    // Another list: made anew, when the submenu opens as a host's AboutToShow opens it.
    longer = true;
    const int asked_before = asked;
    gtk_menu_item_activate(GTK_MENU_ITEM(submenu_item));
    EXPECT_GT(asked, asked_before);
    std::vector<GtkWidget*> after = children();
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(after[5])), std::string("last"));
    EXPECT_FALSE(gtk_widget_get_sensitive(after[5]));
    EXPECT_EQ(marks(), "100-1-");
    // Its new items act as the old ones did.
    gtk_menu_item_activate(GTK_MENU_ITEM(after[1]));
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(marks(), "010-1-");

    longer = false;
    refresh();
    EXPECT_EQ(children().size(), 5u);
}

TEST_F(Submenu, WhileAnActionRunsItsListStaysAndOnlyWhatMayCutInIsOffered) {
    tray = platform::create_tray(submenu_spec());
    std::vector<GtkWidget*> items = children();
    ASSERT_EQ(items.size(), 5u);
    bool offered_during = true, item_kept = false;
    nested = [&] {
        // A refresh and an opening during the action, as a dialog's nested loop delivers them.
        longer = true;
        refresh();
        gtk_menu_item_activate(GTK_MENU_ITEM(submenu_item));
        item_kept = children() == items;
        offered_during = gtk_widget_get_sensitive(submenu_item);
    };
    gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
    EXPECT_EQ(chosen, 1);
    EXPECT_TRUE(item_kept) << "the list was made anew under the running action";
    EXPECT_FALSE(offered_during) << "a submenu of nothing that may cut in was offered";
    nested = nullptr;
    // Once it has returned, the list that changed meanwhile comes.
    refresh();
    EXPECT_EQ(children().size(), 6u);
    EXPECT_TRUE(gtk_widget_get_sensitive(submenu_item));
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
