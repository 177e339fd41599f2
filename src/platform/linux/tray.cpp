#include "platform/tray.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/common/tray_marks.h"
#include "platform/linux/gtk.h"
#include "platform/linux/posix.h"

namespace platform {

namespace {

// How long after a tray host's watcher appears the icon is looked for in its list, and how
// often, at most, that is tried again while the indicator has not exported the icon yet.
constexpr guint REGISTRATION_CHECK_MS = 500;
constexpr int REGISTRATION_CHECKS = 10;
constexpr int DBUS_CALL_TIMEOUT_MS = 5000;

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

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

}  // namespace

struct Tray {
    explicit Tray(TrayIconSpec spec) : spec(std::move(spec)) {}

    TrayIconSpec spec;
    Entries entries;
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

namespace {

[[noreturn]] void throw_gerror(GError* error, const std::string& what) {
    std::string message = what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

// The menu takes "_" as the mnemonic marker; dbusmenu exports labels inconsistently unless every
// label goes through the mnemonic path with underscores doubled.
std::string mnemonic_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

void set_label(Entry& entry, const std::string& label) {
    if (entry.label == label) return;
    entry.label = label;
    gtk_menu_item_set_label(GTK_MENU_ITEM(entry.widget), mnemonic_escaped(label).c_str());
}

// set_active emits "activate" when the state changes, which would run the action again.
void show_mark(Entry& entry, bool checked) {
    auto* check = GTK_CHECK_MENU_ITEM(entry.widget);
    if (gtk_check_menu_item_get_active(check) == (checked ? TRUE : FALSE)) return;
    g_signal_handler_block(entry.widget, entry.activate_handler);
    gtk_check_menu_item_set_active(check, checked ? TRUE : FALSE);
    g_signal_handler_unblock(entry.widget, entry.activate_handler);
}

// The marks of one menu's check and radio items, then those of its submenus.
void sync_marks(Entries& entries) {
    tray_marks::MarkShown mark_shown;
    for (auto& entry : entries) {
        const bool shown = mark_shown(entry->item);
        if (entry->item.kind == TrayItem::Kind::submenu) sync_marks(entry->children);
        if (entry->item.kind == TrayItem::Kind::check || entry->item.kind == TrayItem::Kind::radio)
            show_mark(*entry, shown);
    }
}

std::unique_ptr<Entry> make_entry(Tray& tray, TrayItem item);

bool same_kinds(const Entries& entries, const std::vector<TrayItem>& items) {
    return std::equal(
        entries.begin(), entries.end(), items.begin(), items.end(),
        [](const auto& entry, const TrayItem& item) { return entry->item.kind == item.kind; });
}

void update_entries(Entries& entries);

// A submenu's items asked again: the same kinds in the same order keep their widgets (a host
// that shows the menu sees new labels and marks), any other list replaces them (the host sees a
// new layout). Never while an action runs: the entry of the running action must stay.
void update_submenu(Entry& entry) {
    Tray& tray = *entry.tray;
    if (tray.busy || !entry.item.items) return;
    std::vector<TrayItem> items = entry.item.items();
    if (same_kinds(entry.children, items)) {
        for (size_t i = 0; i < items.size(); ++i) entry.children[i]->item = std::move(items[i]);
    } else {
        // Destroying a widget takes it out of the menu and of the exported layout.
        for (auto& child : entry.children) gtk_widget_destroy(child->widget);
        entry.children.clear();
        for (TrayItem& item : items) {
            entry.children.push_back(make_entry(tray, std::move(item)));
            gtk_menu_shell_append(GTK_MENU_SHELL(entry.submenu), entry.children.back()->widget);
        }
    }
    update_entries(entry.children);
}

void update_entries(Entries& entries) {
    for (auto& entry : entries) {
        if (entry->item.kind == TrayItem::Kind::separator) continue;
        if (entry->item.text) {
            if (auto text = entry->item.text()) set_label(*entry, *text);
        }
        if (entry->item.kind == TrayItem::Kind::submenu) update_submenu(*entry);
    }
    sync_marks(entries);
}

// While an action runs, only the items that may cut in are offered, and the submenus that hold
// one. True when one of `entries` is offered.
bool offer_items(Tray& tray, Entries& entries) {
    bool any = false;
    for (auto& entry : entries) {
        const TrayItem& item = entry->item;
        if (item.kind == TrayItem::Kind::separator) continue;
        const bool offered = item.kind == TrayItem::Kind::submenu
                                 ? offer_items(tray, entry->children)
                                 : item.action && (!tray.busy || item.while_busy);
        gtk_widget_set_sensitive(entry->widget, offered ? TRUE : FALSE);
        any = any || offered;
    }
    return any;
}

void on_activate(GtkMenuItem*, gpointer data) {
    Entry& entry = *static_cast<Entry*>(data);
    Tray& tray = *entry.tray;
    // A submenu is activated as it opens (a host's AboutToShow comes as that too): its items
    // are asked again then.
    if (entry.item.kind == TrayItem::Kind::submenu) {
        if (!tray.end_requested) {
            if (!tray.busy && entry.item.opened) entry.item.opened();
            update_submenu(entry);
            offer_items(tray, tray.entries);
        }
        return;
    }
    // Nested loops (a dialog, a wait for the streamer) still deliver clicks; actions run one at
    // a time, except those that are meant to cut in. The action is a copy: the entry's item
    // may be replaced while it runs nested.
    if (!tray.end_requested && entry.item.action) {
        const std::function<void()> action = entry.item.action;
        if (!tray.busy) {
            tray.busy = true;
            offer_items(tray, tray.entries);
            action();
            tray.busy = false;
            offer_items(tray, tray.entries);
        } else if (entry.item.while_busy) {
            action();
        }
    }
    // Activation toggled the mark by itself; every mark shows the real state again, that of
    // the other items of a radio group with it.
    sync_marks(tray.entries);
}

gboolean on_refresh(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    {
        std::lock_guard lock(tray.refresh_mutex);
        tray.pending_refresh = 0;
    }
    update_entries(tray.entries);
    offer_items(tray, tray.entries);
    return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    if (tray.end_requested) return G_SOURCE_CONTINUE;
    if (tray.spec.on_terminate) {
        tray.spec.on_terminate();
    } else {
        end_tray_loop(tray);
    }
    return G_SOURCE_CONTINUE;
}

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

gboolean on_hangup(gpointer data) {
    lose_desktop(*static_cast<Tray*>(data), DesktopLoss::hangup);
    return G_SOURCE_CONTINUE;
}

// By default GDBus raises SIGTERM when the session bus closes; the tray says why instead.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    lose_desktop(*static_cast<Tray*>(data), DesktopLoss::session_bus);
}

// ---- A lost display ------------------------------------------------------------------------
//
// Xlib calls its I/O error handler when the X connection breaks, and exits once that returns
// (GDK's own handler, installed by gtk_init, calls _exit(1) at once, from inside the library).
// Ours returns, and the display's exit handler (libX11 1.7) then only asks the loop to report the
// loss and returns too: Xlib marks the display dead and fails every later call on it without
// touching the connection, so GTK carries on until the loop ends in order.

std::atomic<Tray*> display_tray{nullptr};

int on_display_io_error(Display*) {
    return 0;
}

gboolean on_display_lost(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    tray.display_lost = 0;
    lose_desktop(tray, DesktopLoss::display);
    return G_SOURCE_REMOVE;
}

// The dead connection stays readable (its end of file) for good, and GDK's event source keeps
// polling it: every turn of the loop would return at once, a whole core until the loop ends,
// through any stop waited on meanwhile. An eventfd never written, which never becomes ready,
// takes its number; Xlib no longer reads a dead display, and closes this one in its place.
// Should the system refuse one, the loop still ends, only busier.
void quiet_dead_connection(Display* display) {
    const posix::Fd quiet(::eventfd(0, EFD_CLOEXEC));
    if (quiet) ::dup3(quiet.get(), ConnectionNumber(display), O_CLOEXEC);
}

void on_display_exit(Display* display, void*) {
    quiet_dead_connection(display);
    Tray* tray = display_tray.exchange(nullptr);
    if (tray) tray->display_lost = g_idle_add(on_display_lost, tray);
}

void watch_display(Tray& tray) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_tray = &tray;
    XSetIOErrorHandler(on_display_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_exit, nullptr);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    if (connected) static_cast<Tray*>(data)->host_seen = true;
}

gboolean on_host_grace_over(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    tray.host_timer = 0;
    if (!tray.host_seen && tray.spec.on_no_host) tray.spec.on_no_host();
    return G_SOURCE_REMOVE;
}

// ---- Making sure a tray host has the icon --------------------------------------------------
//
// libayatana-appindicator 0.5.92 watches for the host's StatusNotifierWatcher and, when it
// appears, builds its proxy on the session bus that it looks up asynchronously at the same
// time. When the watcher is already there at start-up, its appearance can be reported first: the
// proxy is then built on no bus at all ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
// (connection)' failed"), and the library never registers the icon, nor tries again until the
// watcher leaves and comes back. Holding the bus from before app_indicator_new does not order
// the two lookups. So the tray watches the watcher itself: a moment after it appears, once the
// library's item is exported, the icon is registered with the watcher if it is not in its list.
// The call is the one the library makes; a host restarted later is seen the same way.

void schedule_registration_check(Tray& tray);

using Reply = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Finishes a call: its reply, or none after an error. False when it was cancelled, which it is
// only once the tray is gone, so the caller must not touch it.
bool finish_call(GObject* source, GAsyncResult* result, Reply& reply) {
    GError* error = nullptr;
    reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (!error) return true;
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    return !cancelled;
}

// A step of the check that goes on with the call's reply; after an error the check is tried
// again later (a host that never answers is left to on_no_host).
template <void (*answered)(Tray& tray, GVariant* reply)>
void on_reply_or_retry(GObject* source, GAsyncResult* result, gpointer data) {
    Reply reply(nullptr, g_variant_unref);
    if (!finish_call(source, result, reply)) return;
    Tray& tray = *static_cast<Tray*>(data);
    if (!reply) {
        schedule_registration_check(tray);
        return;
    }
    answered(tray, reply.get());
}

void call(Tray& tray, const char* destination, const char* path, const char* interface,
          const char* method, GVariant* parameters, const GVariantType* reply_type,
          GAsyncReadyCallback done) {
    g_dbus_connection_call(tray.bus, destination, path, interface, method, parameters, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, DBUS_CALL_TIMEOUT_MS, tray.calls, done, &tray);
}

void registered(Tray& tray, GVariant*) {
    tray.host_seen = true;
}

// Whether an entry of RegisteredStatusNotifierItems names our item: hosts list either the bus
// name alone or the bus name followed by the object path.
bool is_ours(const char* entry, const char* unique_name) {
    const size_t n = std::strlen(unique_name);
    return std::strncmp(entry, unique_name, n) == 0 && (entry[n] == '\0' || entry[n] == '/');
}

bool listed(GVariant* items, const char* unique_name) {
    if (!unique_name || !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) return false;
    GVariantIter iter;
    const char* entry = nullptr;
    g_variant_iter_init(&iter, items);
    while (g_variant_iter_next(&iter, "&s", &entry))
        if (is_ours(entry, unique_name)) return true;
    return false;
}

void on_registered_items(GObject* source, GAsyncResult* result, gpointer data) {
    Reply reply(nullptr, g_variant_unref);
    if (!finish_call(source, result, reply)) return;
    Tray& tray = *static_cast<Tray*>(data);
    bool ours = false;
    // A watcher that cannot list its items is simply asked to take ours.
    if (reply) {
        GVariant* items = nullptr;
        g_variant_get(reply.get(), "(v)", &items);
        ours = listed(items, g_dbus_connection_get_unique_name(tray.bus));
        g_variant_unref(items);
    }
    if (ours || tray.hidden) return;
    call(tray, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
         g_variant_new("(s)", tray.item_path.c_str()), nullptr, on_reply_or_retry<registered>);
}

// Our own item answers once the library has its bus; before that no host could read it.
void item_exported(Tray& tray, GVariant*) {
    call(tray, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", WATCHER_NAME, "RegisteredStatusNotifierItems"),
         G_VARIANT_TYPE("(v)"), on_registered_items);
}

gboolean on_registration_check(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    tray.registration_check = 0;
    if (tray.hidden) return G_SOURCE_REMOVE;
    call(tray, g_dbus_connection_get_unique_name(tray.bus), tray.item_path.c_str(),
         "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", ITEM_INTERFACE, "Id"),
         G_VARIANT_TYPE("(v)"), on_reply_or_retry<item_exported>);
    return G_SOURCE_REMOVE;
}

void schedule_registration_check(Tray& tray) {
    if (tray.registration_check || tray.checks_left <= 0 || tray.hidden) return;
    --tray.checks_left;
    tray.registration_check = g_timeout_add(REGISTRATION_CHECK_MS, on_registration_check, &tray);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    tray.checks_left = REGISTRATION_CHECKS;
    schedule_registration_check(tray);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    if (tray.registration_check) g_source_remove(tray.registration_check);
    tray.registration_check = 0;
    tray.checks_left = 0;
}

void watch_host(Tray& tray) {
    if (!tray.bus) return;
    // The library's object path for the item: the id with every other character than a letter
    // or digit made "_".
    std::string clean = tray.spec.id;
    for (char& c : clean)
        if (!g_ascii_isalnum(c)) c = '_';
    tray.item_path = "/org/ayatana/NotificationItem/" + clean;
    tray.calls = g_cancellable_new();
    tray.watcher_watch =
        g_bus_watch_name_on_connection(tray.bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, &tray, nullptr);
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

std::unique_ptr<Entry> make_entry(Tray& tray, TrayItem item) {
    auto entry = std::make_unique<Entry>();
    entry->tray = &tray;
    entry->item = std::move(item);
    switch (entry->item.kind) {
        case TrayItem::Kind::separator:
            entry->widget = gtk_separator_menu_item_new();
            break;
        case TrayItem::Kind::check:
        case TrayItem::Kind::radio:
            entry->widget = gtk_check_menu_item_new_with_mnemonic("");
            // Before the item is in a menu: dbusmenu reads the toggle type once, as it comes.
            gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry->widget),
                                                  entry->item.kind == TrayItem::Kind::radio);
            break;
        case TrayItem::Kind::normal:
        case TrayItem::Kind::submenu:
            entry->widget = gtk_menu_item_new_with_mnemonic("");
            break;
    }
    if (entry->item.kind == TrayItem::Kind::submenu) {
        entry->submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry->widget), entry->submenu);
    }
    if (entry->item.kind != TrayItem::Kind::separator) {
        gtk_widget_set_sensitive(entry->widget, entry->item.action ? TRUE : FALSE);
        entry->activate_handler =
            g_signal_connect(entry->widget, "activate", G_CALLBACK(on_activate), entry.get());
    }
    // Shown before it is in a menu, as dbusmenu exports what it sees then.
    gtk_widget_show(entry->widget);
    return entry;
}

void build_menu(Tray& tray) {
    tray.menu = gtk_menu_new();
    g_object_ref_sink(tray.menu);
    for (const TrayItem& item : tray.spec.items) {
        tray.entries.push_back(make_entry(tray, item));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), tray.entries.back()->widget);
    }
    update_entries(tray.entries);
    offer_items(tray, tray.entries);
    gtk_widget_show_all(tray.menu);
}

void remove_source(guint& id) {
    if (id) g_source_remove(id);
    id = 0;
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
    Tray* watched = tray;
    display_tray.compare_exchange_strong(watched, nullptr);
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
    tray->sigterm_source = g_unix_signal_add(SIGTERM, on_signal, tray.get());
    tray->sigint_source = g_unix_signal_add(SIGINT, on_signal, tray.get());
    tray->sighup_source = g_unix_signal_add(SIGHUP, on_hangup, tray.get());
    const sigset_t taken = posix::termination_signals();
    if (const int err = ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr))
        posix::throw_errno("pthread_sigmask", err);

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
    build_menu(*tray);

    tray->indicator = app_indicator_new(tray->spec.id.c_str(), tray->icon_file.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) throw std::runtime_error("app_indicator_new failed");
    g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(on_connection_changed), tray.get());
    app_indicator_set_title(tray->indicator, tray->spec.title.c_str());
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);

    watch_host(*tray);

    watch_display(*tray);
    return tray;
}

void run_tray_loop(Tray& tray) {
    if (tray.end_requested) return;
    if (!tray.host_seen)
        tray.host_timer =
            g_timeout_add_seconds(NO_TRAY_HOST_GRACE_SECONDS, on_host_grace_over, &tray);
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

void refresh_tray(Tray& tray) {
    std::lock_guard lock(tray.refresh_mutex);
    if (!tray.accepting_refresh || tray.pending_refresh) return;
    tray.pending_refresh = g_idle_add(on_refresh, &tray);
}

namespace {

gboolean on_notices(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    std::vector<std::pair<std::string, std::string>> notices;
    {
        std::lock_guard lock(tray.refresh_mutex);
        tray.pending_notices = 0;
        notices.swap(tray.notices);
    }
    if (!tray.bus) return G_SOURCE_REMOVE;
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
    if (!tray.pending_notices) tray.pending_notices = g_idle_add(on_notices, &tray);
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
