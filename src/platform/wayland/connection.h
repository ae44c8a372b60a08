// The program's own connection to the Wayland compositor, beside GTK's (the
// shell may draw through XWayland, and GDK's connection is the UI thread's).
//
// One dispatch thread owns the wl_display and every proxy made on it. It
// sleeps in poll() on the display's descriptor and a wake-up descriptor, so
// the connection costs nothing while the compositor sends nothing, and the
// sampler's tick never touches the socket: clients keep what the events told
// them where the tick can read it (atomics, a mutex), and another thread asks
// for a request through post(). Everything Wayland happens on that one
// thread, so no proxy is ever used from two threads.
//
// The connection owns its clients and its queued tasks; neither may own the
// connection (it would never end, or end on its own thread).
//
// When the compositor goes away (its socket hangs up, a protocol error), the
// connection says so once in the log, tells every client to drop its
// proxies, and connects again every few seconds until it is back; then every
// client binds again. A connection lost before it has lasted one such pause
// makes the tries after it quiet: a compositor that cuts the client off at
// every new start costs one line, and "connected again" comes once one holds.
//
// A client that waits for an answer (a round trip) gives a deadline; when it
// passes unanswered, the client may have the connection made anew.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::platform::wayland {

// One global of the compositor's registry.
struct Global {
  uint32_t name = 0;
  std::string interface;
  uint32_t version = 0;
};

// The registry of a live connection, as the dispatch thread sees it.
class Registry {
 public:
  Registry(wl_display* display, wl_registry* registry) : display_(display), registry_(registry) {}

  wl_display* display() const { return display_; }
  const std::vector<Global>& globals() const { return globals_; }
  // The first global of that interface, none when the compositor has none.
  const Global* find(std::string_view interface) const;
  // Binds the first global of `interface`'s kind at the lower of its version
  // and `max_version`; null when the compositor offers none. The version in
  // use is wl_proxy_get_version() of the result.
  void* bind(const wl_interface& interface, uint32_t max_version) const;
  void* bind(const Global& global, const wl_interface& interface, uint32_t max_version) const;
  template <class Proxy>
  Proxy* bind(const wl_interface& interface, uint32_t max_version) const {
    return static_cast<Proxy*>(bind(interface, max_version));
  }

 private:
  friend class Connection;
  wl_display* display_;
  wl_registry* registry_;
  std::vector<Global> globals_;
};

// What uses the connection: a protocol client such as the idle time. All of
// its calls come on the dispatch thread.
class Client {
 public:
  virtual ~Client() = default;
  // A connection is up and the registry's first globals are in: bind here.
  virtual void connected(const Registry& registry) = 0;
  // A global came or went while connected.
  virtual void global_added(const Registry& /*registry*/, const Global& /*global*/) {}
  virtual void global_removed(const Registry& /*registry*/, const Global& /*global*/) {}
  // The connection broke (`lost`: the compositor went away, connected() comes
  // again when it is back) or is closing: destroy every proxy of this
  // connection (the only call still allowed on them) and forget them. Also
  // called when connected() never was.
  virtual void disconnected(bool lost) = 0;
  // When this client's wait for the compositor ends, none while it waits for
  // nothing; asked after every turn of the event loop.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() const { return std::nullopt; }
  // The deadline passed: true to drop the connection as lost and connect
  // again.
  virtual bool deadline_passed(const Registry& /*registry*/) { return false; }
};

class Connection {
 public:
  // Starts the dispatch thread, which connects to the session's compositor
  // (WAYLAND_DISPLAY) at once. `purpose`, when given, names the connection
  // in its log lines ("Wayland (window list): ...").
  explicit Connection(std::string purpose = "");
  // Stops the thread; every client is told disconnected() first.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Adds a client; it is told connected() now if the connection is up, else
  // when it comes up. The connection keeps it until it ends.
  void add(std::shared_ptr<Client> client);
  // Runs `task` on the dispatch thread: with the registry while connected,
  // with null while not (and for the tasks still queued when it stops).
  void post(std::function<void(const Registry*)> task);
  // Waits until the first try to connect is over (and what was added or
  // posted before this call has run); true when connected. For the start-up
  // line that names the sources.
  bool wait_first_try(std::chrono::milliseconds timeout);

  // Between two tries to connect.
  static constexpr std::chrono::seconds kRetryEvery{5};

 private:
  enum class Outcome { stopped, lost };
  void run();
  bool connect_once(std::string& why);
  Outcome serve(bool& quiet);
  std::string log_prefix() const;
  void disconnect(bool lost);
  void run_tasks(const Registry* registry);
  void wake();
  bool round(int timeout_ms, bool& woken);

  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void on_global_remove(void* data, wl_registry* registry, uint32_t name);
  static void on_first_sync(void* data, wl_callback* callback, uint32_t serial);

  const std::string purpose_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::function<void(const Registry*)>> tasks_;

  // The dispatch thread's own.
  wl_display* display_ = nullptr;
  std::unique_ptr<Registry> registry_;
  wl_callback* first_sync_ = nullptr;
  bool settled_ = false;  // the first globals are in and the clients told
  bool unanswered_ = false;  // a client's deadline passed: the connection is dropped
  std::vector<std::shared_ptr<Client>> clients_;

  std::thread thread_;
};

// The compositor's globals as a new connection sees them, from a connection
// of its own closed before it returns; none when there is no compositor or
// it didn't answer within `timeout`.
std::optional<std::vector<Global>> list_globals(std::chrono::milliseconds timeout);

}  // namespace vantrel::platform::wayland
