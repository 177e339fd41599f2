// The Linux tray's parts, shared by its files: tray.cpp (the facility's calls, the icon's file,
// the session bus and the loss of the desktop), tray_menu.cpp (the menu and its refreshes),
// tray_signals.cpp (the requests to end and the hang-up), tray_display.cpp (a lost display),
// tray_host.cpp (making sure a tray host has the icon), tray_notices.cpp (notifications).
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"

namespace platform {

namespace tray_linux {

// One item of the menu as shown. A submenu's entries are replaced when its list of items
// changes, so each entry holds its own copy of the item.
struct Entry {
    Tray* tray = nullptr;
    TrayItem item;
    GtkWidget* widget = nullptr;
    gulong activate_handler = 0;
    std::optional<std::string> label;  // as last set, unescaped
    GtkWidget* submenu = nullptr;      // a submenu's own menu, owned by `widget`
    // Handed out by address to the signal handlers, so each lives on its own.
    std::vector<std::unique_ptr<Entry>> children;
};

using Entries = std::vector<std::unique_ptr<Entry>>;

}  // namespace tray_linux

struct Tray {
    explicit Tray(TrayIconSpec spec) : spec(std::move(spec)) {}

    TrayIconSpec spec;
    tray_linux::Entries entries;
    GDBusConnection* bus = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string icon_dir;
    std::string icon_file;

    bool busy = false;  // an action is running
    bool loop_running = false;
    bool end_requested = false;
    bool hidden = false;
    bool host_seen = false;
    guint host_timer = 0;
    guint sigterm_source = 0;
    guint sigint_source = 0;
    guint sighup_source = 0;
    bool desktop_gone = false;  // on_desktop_gone has run
    guint display_lost = 0;     // the idle call that reports a lost display
    gulong bus_closed_handler = 0;

    // The tray host's watcher as seen on our own bus, and the check that the icon is in its
    // list (see watch_host below).
    std::string item_path;
    guint watcher_watch = 0;
    guint registration_check = 0;
    int checks_left = 0;
    GCancellable* calls = nullptr;  // the check's D-Bus calls, cancelled with the tray

    // Refreshes are asked for from any thread.
    std::mutex refresh_mutex;
    bool accepting_refresh = true;
    guint pending_refresh = 0;
    std::vector<std::pair<std::string, std::string>> notices;  // title and text, not yet sent
    guint pending_notices = 0;
};

namespace tray_linux {

// Removes the loop's source `id`, if any, and forgets it.
inline void remove_source(guint& id) {
    if (id) g_source_remove(id);
    id = 0;
}

// tray.cpp
// The first loss of the desktop is told; the loop's end follows from it.
void lose_desktop(Tray& tray, DesktopLoss loss);

// tray_menu.cpp: the menu built from the tray's items, its texts, marks and offers shown.
void build_menu(Tray& tray);

// tray_signals.cpp: SIGTERM and SIGINT end the loop (or call on_terminate), SIGHUP is a lost
// desktop; taken by the loop from now on. Throws std::system_error.
void take_signals(Tray& tray);

// tray_display.cpp: the X display's loss told as a lost desktop, instead of GDK's exit.
void watch_display(Tray& tray);
// A display lost from now on has no tray left to tell.
void forget_display(Tray& tray);

// tray_host.cpp: the icon registered with each tray host's watcher that appears, when the
// indicator did not; `on_no_host` once the grace is over without any host having it.
void watch_host(Tray& tray);
void start_host_grace(Tray& tray);
// The indicator's "connection-changed": a host has the icon.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer data);

}  // namespace tray_linux

}  // namespace platform
