/*
 * SIGTERM and SIGINT are routed through the GLib main loop to the tray's terminate handler, or to
 * ending the tray loop when there is none, and SIGHUP is reported as a lost desktop. The signals
 * named by posix::termination_signals are then unblocked in the calling thread.
 */
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include "platform/linux/posix.h"
#include "platform/linux/tray_linux.h"

namespace platform::tray_linux {

namespace {

gboolean on_signal(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    // Once an end has been requested, further signals do nothing. The source stays installed so it
    // keeps taking them.
    if (tray.end_requested) return G_SOURCE_CONTINUE;
    if (tray.spec.on_terminate) {
        tray.spec.on_terminate();
    } else {
        end_tray_loop(tray);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_hangup(gpointer data) {
    lose_desktop(*static_cast<Tray*>(data), DesktopLoss::hangup);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void take_signals(Tray& tray) {
    tray.sigterm_source = g_unix_signal_add(SIGTERM, on_signal, &tray);
    tray.sigint_source = g_unix_signal_add(SIGINT, on_signal, &tray);
    tray.sighup_source = g_unix_signal_add(SIGHUP, on_hangup, &tray);
    // The sources are installed before the unblock, so a signal arriving right after it already
    // has a handler.
    const sigset_t taken = posix::termination_signals();
    if (const int err = ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr))
        posix::throw_errno("pthread_sigmask", err);
}

}  // namespace platform::tray_linux
