// Preloaded into the tray process by tests (LD_PRELOAD): the indicator library learns of its
// session bus FW_LATE_BUS_MS milliseconds late (default 500), after it has long seen a tray host
// that is already on the bus. This is the library's start-up race, made certain: its own
// asynchronous bus lookup loses to the host's appearance. Every other g_bus_get is untouched.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Delayed {
    GAsyncReadyCallback callback;
    gpointer user_data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};

gboolean deliver(gpointer data) {
    auto* d = static_cast<Delayed*>(data);
    d->callback(d->source, d->result, d->user_data);
    if (d->source) g_object_unref(d->source);
    g_object_unref(d->result);
    delete d;
    return G_SOURCE_REMOVE;
}

void hold_back(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<Delayed*>(data);
    d->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
    d->result = G_ASYNC_RESULT(g_object_ref(result));
    const char* ms = std::getenv("FW_LATE_BUS_MS");
    g_timeout_add(ms ? static_cast<guint>(std::atoi(ms)) : 500, deliver, d);
}

bool from_indicator_library(gpointer function) {
    Dl_info info{};
    return dladdr(function, &info) && info.dli_fname &&
           g_strrstr(info.dli_fname, "libayatana-appindicator");
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
    static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (callback && from_indicator_library(reinterpret_cast<gpointer>(callback))) {
        real(bus_type, cancellable, hold_back, new Delayed{callback, user_data});
        return;
    }
    real(bus_type, cancellable, callback, user_data);
}
