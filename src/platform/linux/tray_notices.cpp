/*
 * Notices are queued under the refresh mutex and sent later from the main loop, where an idle
 * source hands each title and text to the desktop notification service over D-Bus. The mutex lets
 * other threads call show_notice; the idle callback swaps the queue out so the lock is held only
 * briefly.
 */
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/tray_linux.h"

namespace platform {

namespace {

gboolean on_notices(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    std::vector<std::pair<std::string, std::string>> notices;
    {
        std::lock_guard lock(tray.refresh_mutex);
        tray.pending_notices = 0;
        notices.swap(tray.notices);
    }
    // Without a session bus the drained notices are dropped, not kept for later.
    if (!tray.bus) return G_SOURCE_REMOVE;
    // Per the notification spec, replaces_id 0 asks for a new notice each time and timeout -1
    // leaves expiry to the server.
    for (const auto& [title, text] : notices) {
        // Sent without waiting for a reply: with no notification server the bus answers an
        // error that nobody needs to read.
        g_dbus_connection_call(
            tray.bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", tray.spec.id.c_str(), 0u, tray.icon_file.c_str(),
                          title.c_str(), text.c_str(), nullptr, nullptr, -1),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void show_notice(Tray& tray, const std::string& title, const std::string& text) {
    std::lock_guard lock(tray.refresh_mutex);
    if (!tray.accepting_refresh) return;
    tray.notices.emplace_back(title, text);
    // At most one idle source is pending; notices queued before it runs go out together in one
    // pass.
    if (!tray.pending_notices) tray.pending_notices = g_idle_add(on_notices, &tray);
}

}  // namespace platform
