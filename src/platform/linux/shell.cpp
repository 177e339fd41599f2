#include "platform/shell.h"

#include <gio/gio.h>
#include <glib.h>

#include <stdexcept>

namespace platform {

void open_folder(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    // GIO spawns the handler of inode/directory with an argument list, never a shell.
    if (uri && g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        g_free(uri);
        return;
    }
    g_free(uri);
    std::string message = error ? error->message : "cannot open " + path;
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

}  // namespace platform
