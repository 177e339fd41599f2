#include "platform/dialog.h"

#include <fnmatch.h>
#include <gtk/gtk.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/text.h"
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

// GTK matches patterns against a file's display name, which for a name that is not UTF-8 is not
// the name at all (its bad bytes replaced, " (invalid encoding)" added), so such a file would
// not be listed. The name itself, bytes as the file system has them, is matched too.
gboolean file_name_matches(const GtkFileFilterInfo* info, gpointer data) {
    if (!info->filename) return FALSE;
    const char* slash = std::strrchr(info->filename, '/');
    const char* name = slash ? slash + 1 : info->filename;
    for (const std::string& pattern : *static_cast<std::vector<std::string>*>(data))
        if (::fnmatch(pattern.c_str(), name, 0) == 0) return TRUE;
    return FALSE;
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// The location bar completes names as GTK displays them, and a name that is not UTF-8 is
// displayed changed: a path typed or completed there then names no file. The one file of that
// folder displayed under the typed name is the file meant.
std::string file_meant(const std::string& path) {
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return path;
    const GChars dir(g_path_get_dirname(path.c_str()));
    const GChars typed(g_path_get_basename(path.c_str()));
    const GObjectPtr<GFile> folder(g_file_new_for_path(dir.get()));
    const GObjectPtr<GFileEnumerator> children(
        g_file_enumerate_children(folder.get(), "standard::name,standard::display-name",
                                  G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!children) return path;
    std::string meant;
    int found = 0;
    while (const GObjectPtr<GFileInfo> info{
        g_file_enumerator_next_file(children.get(), nullptr, nullptr)}) {
        if (std::strcmp(g_file_info_get_display_name(info.get()), typed.get()) != 0) continue;
        meant = (std::filesystem::path(dir.get()) / g_file_info_get_name(info.get())).string();
        ++found;
    }
    return found == 1 ? meant : path;
}

GtkFileFilter* make_filter(const FileFilter& filter) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    auto* patterns = new std::vector<std::string>(dialog_patterns(filter));
    for (const std::string& pattern : *patterns)
        gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_filter_add_custom(
        gtk_filter, GTK_FILE_FILTER_FILENAME, file_name_matches, patterns,
        [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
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
            if (base::ascii_lower(c) != base::ascii_upper(c)) {
                glob += '[';
                glob += base::ascii_upper(c);
                glob += base::ascii_lower(c);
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

    // In the file system's own bytes, which is what opens the file; they need not be UTF-8.
    const GChars filename(gtk_file_chooser_get_filename(chooser));
    if (!filename) return std::nullopt;  // not a local file
    return file_meant(filename.get());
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
