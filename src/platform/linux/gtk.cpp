#include "platform/linux/gtk.h"

#include <gtk/gtk.h>

#include <stdexcept>
#include <string>

namespace platform::gtk {

void init() {
    if (gdk_display_get_default()) return;
    // GDK sets OpenGL up on every display it opens, mapping the GL driver (with LLVM, about
    // 50 MB) into a process that never draws with it. Only this start-up reads the switch, and
    // the programs started from here (the streamer, a file manager) must not inherit it.
    const bool switched_here = !g_getenv("GDK_GL");
    if (switched_here) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (switched_here) g_unsetenv("GDK_GL");
    if (!opened) {
        const char* display = g_getenv("DISPLAY");
        throw std::runtime_error(std::string("cannot open display: ") +
                                 (display && *display ? display : "(DISPLAY is not set)"));
    }
}

}  // namespace platform::gtk
