#include "platform/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/linux/gtk.h"
#include "platform/linux/posix.h"
#include "platform/linux/tray_linux.h"

namespace platform {

namespace tray_linux {

// The first loss of the desktop is told; the loop's end follows from it.
void lose_desktop(Tray& tray, DesktopLoss loss) {
    if (tray.end_requested || tray.desktop_gone) return;
    tray.desktop_gone = true;
    if (tray.spec.on_desktop_gone) {
        tray.spec.on_desktop_gone(loss);
    } else {
        end_tray_loop(tray);
    }
}

}  // namespace tray_linux

using tray_linux::remove_source;

namespace {

[[noreturn]] void throw_gerror(GError* error, const std::string& what) {
    std::string message = what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

// By default GDBus raises SIGTERM when the session bus closes; the tray says why instead.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    tray_linux::lose_desktop(*static_cast<Tray*>(data), DesktopLoss::session_bus);
}

void write_icon(Tray& tray) {
    const RgbaImage& image = tray.spec.image;
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw std::runtime_error("icon image has no pixels or a wrong size");

    // A private folder of our own, so no other user can swap the file the host loads.
    const std::string base = g_get_user_runtime_dir();
    if (g_mkdir_with_parents(base.c_str(), 0700) != 0) posix::throw_errno(base);
    std::string dir = (std::filesystem::path(base) / "framewarden-XXXXXX").string();
    if (!g_mkdtemp_full(dir.data(), 0700)) posix::throw_errno(dir);
    tray.icon_dir = dir;

    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                 image.height, image.width * 4, nullptr, nullptr);
    const std::string file = (std::filesystem::path(dir) / (tray.spec.id + ".png")).string();
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) throw_gerror(error, file);
    tray.icon_file = file;
}

}  // namespace

template <>
void Deleter<Tray>::operator()(Tray* tray) const noexcept {
    {
        std::lock_guard lock(tray->refresh_mutex);
        tray->accepting_refresh = false;
        remove_source(tray->pending_refresh);
        remove_source(tray->pending_notices);
    }
    remove_source(tray->host_timer);
    remove_source(tray->sigterm_source);
    remove_source(tray->sigint_source);
    remove_source(tray->sighup_source);
    // A display lost from now on has no tray left to tell.
    tray_linux::forget_display(*tray);
    remove_source(tray->display_lost);
    remove_source(tray->registration_check);
    if (tray->watcher_watch) g_bus_unwatch_name(tray->watcher_watch);
    if (tray->calls) {
        g_cancellable_cancel(tray->calls);
        g_object_unref(tray->calls);
    }
    if (tray->indicator) {
        app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_signal_handlers_disconnect_by_data(tray->indicator, tray);
        g_object_unref(tray->indicator);
    }
    if (tray->menu) {
        gtk_widget_destroy(tray->menu);
        g_object_unref(tray->menu);
    }
    if (tray->bus) {
        if (tray->bus_closed_handler)
            g_signal_handler_disconnect(tray->bus, tray->bus_closed_handler);
        g_object_unref(tray->bus);
    }
    if (!tray->icon_file.empty()) g_unlink(tray->icon_file.c_str());
    if (!tray->icon_dir.empty()) g_rmdir(tray->icon_dir.c_str());
    delete tray;
}

TrayPtr create_tray(TrayIconSpec spec) {
    TrayPtr tray(new Tray(std::move(spec)));
    // First of all, so that a request to end during the rest (a slow display or bus) is served
    // in order by the loop, and one held back while the program started
    // (hold_termination_requests) reaches the handlers now.
    tray_linux::take_signals(*tray);

    gtk::init();

    // The session bus the library shares (its lookups return this one while it is held), for
    // watching the host ourselves (watch_host). No session bus at all leaves the indicator to
    // its fallback icon, and on_no_host follows.
    GError* error = nullptr;
    tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (tray->bus) {
        g_dbus_connection_set_exit_on_close(tray->bus, FALSE);
        tray->bus_closed_handler =
            g_signal_connect(tray->bus, "closed", G_CALLBACK(on_bus_closed), tray.get());
    }

    write_icon(*tray);
    tray_linux::build_menu(*tray);

    tray->indicator = app_indicator_new(tray->spec.id.c_str(), tray->icon_file.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) throw std::runtime_error("app_indicator_new failed");
    g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(tray_linux::on_connection_changed), tray.get());
    app_indicator_set_title(tray->indicator, tray->spec.title.c_str());
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);

    tray_linux::watch_host(*tray);

    tray_linux::watch_display(*tray);
    return tray;
}

void run_tray_loop(Tray& tray) {
    if (tray.end_requested) return;
    tray_linux::start_host_grace(tray);
    tray.loop_running = true;
    gtk_main();
    tray.loop_running = false;
    {
        std::lock_guard lock(tray.refresh_mutex);
        tray.accepting_refresh = false;
        remove_source(tray.pending_refresh);
    }
    // Notices already queued still go out with the rest below.
    // The icon goes at once; the object stays until its owner is done with it.
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    // What is already queued still goes out (the menu's reply to the very click that quit, the
    // icon's removal) before the process ends; no action runs any more.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (tray.bus) g_dbus_connection_flush_sync(tray.bus, nullptr, nullptr);
}

void end_tray_loop(Tray& tray) {
    if (tray.end_requested) return;
    tray.end_requested = true;
    // Quits our gtk_main even from inside a dialog's own nested loop, once that returns.
    if (tray.loop_running) gtk_main_quit();
}

void hide_tray(Tray& tray) {
    tray.hidden = true;
    if (tray.indicator) app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
}

void probe_tray() {
    gtk::init();
    AppIndicator* indicator = app_indicator_new("Framewarden-probe", "image-missing",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) throw std::runtime_error("app_indicator_new failed");
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    g_object_unref(indicator);
}

}  // namespace platform
