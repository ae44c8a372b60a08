// Preloaded into a program: each session bus a library of the program asks
// GIO for with g_bus_get arrives a second late, as on a busy machine where
// the bus answers late. GIO's own callers (g_bus_watch_name) keep their
// pace, so what they find comes first.
#include <dlfcn.h>
#include <gio/gio.h>

namespace {

struct Late {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result = nullptr;
};

gboolean deliver(gpointer p) {
  auto* late = static_cast<Late*>(p);
  late->callback(nullptr, late->result, late->data);
  g_object_unref(late->result);
  delete late;
  return G_SOURCE_REMOVE;
}

void arrived(GObject*, GAsyncResult* result, gpointer p) {
  auto* late = static_cast<Late*>(p);
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(1000, deliver, late);
}

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

}  // namespace

extern "C" G_MODULE_EXPORT void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                                          gpointer data) {
  static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  real(type, cancellable, arrived, new Late{callback, data});
}
