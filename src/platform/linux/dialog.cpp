#include "platform/dialog.h"

#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>

#include "platform/linux/gtk.h"

namespace platform {

namespace {

// The dialog that choose_file() is running, for cancel_file_dialog(); tray thread only.
GtkNativeDialog* g_open_dialog = nullptr;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using NativePtr = std::unique_ptr<GtkFileChooserNative, ObjectUnref>;

bool bus_name_available(GDBusConnection* bus, const char* name) {
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    gboolean has_owner = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &has_owner);
        g_variant_unref(owned);
    }
    if (has_owner) return true;
    GVariant* activatable = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    bool found = false;
    if (activatable) {
        GVariantIter* names = nullptr;
        const gchar* each = nullptr;
        g_variant_get(activatable, "(as)", &names);
        while (!found && g_variant_iter_loop(names, "&s", &each))
            found = g_strcmp0(each, name) == 0;
        g_variant_iter_free(names);
        g_variant_unref(activatable);
    }
    return found;
}

// GTK 3 sends the dialog to xdg-desktop-portal when GTK_USE_PORTAL=1 (or inside Flatpak) and,
// with no portal there, reports a cancel at once; say why instead.
void require_portal_if_used() {
    const char* use_portal = g_getenv("GTK_USE_PORTAL");
    const std::string flatpak_info = std::string(g_get_user_runtime_dir()) + "/flatpak-info";
    const bool portal = (use_portal && use_portal[0] == '1') ||
                        g_file_test(flatpak_info.c_str(), G_FILE_TEST_EXISTS);
    if (!portal) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool available = bus && bus_name_available(bus, "org.freedesktop.portal.Desktop");
    if (bus) g_object_unref(bus);
    if (!available)
        throw std::runtime_error(
            "the file chooser portal (org.freedesktop.portal.Desktop) is not available, "
            "yet GTK is set to use it (GTK_USE_PORTAL or Flatpak)");
}

GtkFileFilter* make_filter(const FileFilter& filter) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : dialog_patterns(filter))
        gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    return gtk_filter;
}

}  // namespace

std::vector<std::string> dialog_patterns(const FileFilter& filter) {
    std::vector<std::string> out;
    for (const std::string& pattern : filter.patterns) {
        // GTK's "*.*" wants a dot in the name; Windows' means every file.
        if (pattern == "*.*") {
            out.push_back("*");
            continue;
        }
        // GTK matches case-sensitively; a bracket class per letter does not.
        std::string glob;
        for (char c : pattern) {
            const bool lower = c >= 'a' && c <= 'z';
            const bool upper = c >= 'A' && c <= 'Z';
            if (lower || upper) {
                glob += '[';
                glob += static_cast<char>(lower ? c - 'a' + 'A' : c);
                glob += static_cast<char>(upper ? c - 'A' + 'a' : c);
                glob += ']';
            } else {
                glob += c;
            }
        }
        out.push_back(glob);
    }
    return out;
}

std::optional<std::string> choose_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) {
    gtk::init();
    require_portal_if_used();
    NativePtr dialog(gtk_file_chooser_native_new(title.c_str(), nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    if (!dialog) throw std::runtime_error("gtk_file_chooser_native_new failed");
    auto* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const FileFilter& filter : filters)
        gtk_file_chooser_add_filter(chooser, make_filter(filter));

    g_open_dialog = GTK_NATIVE_DIALOG(dialog.get());
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
    g_open_dialog = nullptr;
    // Escape and closing the window give DELETE_EVENT, the button CANCEL: all but ACCEPT cancel.
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;

    gchar* filename = gtk_file_chooser_get_filename(chooser);
    if (!filename) return std::nullopt;  // not a local file
    std::string path(filename);
    g_free(filename);
    return path;
}

void cancel_file_dialog() {
    if (g_open_dialog) gtk_native_dialog_hide(g_open_dialog);
}

void probe_dialog() {
    gtk::init();
    NativePtr dialog(gtk_file_chooser_native_new("Framewarden", nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    if (!dialog) throw std::runtime_error("gtk_file_chooser_native_new failed");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog.get()), make_filter({"*", {"*.*"}}));
}

}  // namespace platform
