// A lost display.
//
// Xlib calls its I/O error handler when the X connection breaks, and exits once that returns
// (GDK's own handler, installed by gtk_init, calls _exit(1) at once, from inside the library).
// Ours returns, and the display's exit handler (libX11 1.7) then only asks the loop to report the
// loss and returns too: Xlib marks the display dead and fails every later call on it without
// touching the connection, so GTK carries on until the loop ends in order.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/posix.h"
#include "platform/linux/tray_linux.h"

namespace platform::tray_linux {

namespace {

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

}  // namespace

void watch_display(Tray& tray) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_tray = &tray;
    XSetIOErrorHandler(on_display_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_exit, nullptr);
}

void forget_display(Tray& tray) {
    Tray* watched = &tray;
    display_tray.compare_exchange_strong(watched, nullptr);
}

}  // namespace platform::tray_linux
