// Making sure a tray host has the icon.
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
#include <gio/gio.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/tray_linux.h"

namespace platform::tray_linux {

namespace {

// How long after a tray host's watcher appears the icon is looked for in its list, and how
// often, at most, that is tried again while the indicator has not exported the icon yet.
constexpr guint REGISTRATION_CHECK_MS = 500;
constexpr int REGISTRATION_CHECKS = 10;
constexpr int DBUS_CALL_TIMEOUT_MS = 5000;

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

gboolean on_host_grace_over(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    tray.host_timer = 0;
    if (!tray.host_seen && tray.spec.on_no_host) tray.spec.on_no_host();
    return G_SOURCE_REMOVE;
}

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

}  // namespace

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

void start_host_grace(Tray& tray) {
    if (!tray.host_seen)
        tray.host_timer =
            g_timeout_add_seconds(NO_TRAY_HOST_GRACE_SECONDS, on_host_grace_over, &tray);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    if (connected) static_cast<Tray*>(data)->host_seen = true;
}

}  // namespace platform::tray_linux
