#include "platform/wayland/connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/agent_log.h"

namespace vantrel::platform::wayland {
namespace {

std::string display_name() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

// One turn of the event loop: what is queued goes out, the thread sleeps in
// poll() until the compositor sends or `other_fd` (if not -1) is readable or
// `timeout_ms` passed, what came in is dispatched. False when the connection
// broke.
bool dispatch_round(wl_display* display, int other_fd, int timeout_ms, bool& other_ready) {
  other_ready = false;
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {other_fd, POLLIN, 0}};
  if (wl_display_flush(display) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    fds[0].events |= POLLOUT;  // the socket is full: the rest goes out next turn
  }
  int n;
  do n = ::poll(fds, 2, timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    wl_display_cancel_read(display);
    return false;
  }
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    wl_display_cancel_read(display);
  }
  if (wl_display_dispatch_pending(display) < 0) return false;
  other_ready = other_fd >= 0 && (fds[1].revents & POLLIN);
  return true;
}

std::string error_text(wl_display* display) {
  const int error = wl_display_get_error(display);
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
    return "protocol error " + std::to_string(code) + " on " + (interface ? interface->name : "an object") + "@" +
           std::to_string(id);
  }
  if (error == 0 || error == EPIPE) return "the compositor closed it";
  return std::strerror(error);
}

}  // namespace

const Global* Registry::find(std::string_view interface) const {
  for (const Global& g : globals_) {
    if (g.interface == interface) return &g;
  }
  return nullptr;
}

void* Registry::bind(const wl_interface& interface, uint32_t max_version) const {
  const Global* global = find(interface.name);
  return global ? bind(*global, interface, max_version) : nullptr;
}

void* Registry::bind(const Global& global, const wl_interface& interface, uint32_t max_version) const {
  const uint32_t version = std::min({global.version, max_version, static_cast<uint32_t>(interface.version)});
  if (version == 0) return nullptr;
  return wl_registry_bind(registry_, global.name, &interface, version);
}

Connection::Connection(std::string purpose) : purpose_(std::move(purpose)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::add(std::shared_ptr<Client> client) {
  post([this, client = std::move(client)](const Registry* registry) {
    clients_.push_back(client);
    if (registry) client->connected(*registry);
  });
}

void Connection::post(std::function<void(const Registry*)> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

bool Connection::wait_first_try(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  post([done](const Registry* registry) { done->set_value(registry != nullptr); });
  if (answer.wait_for(timeout) != std::future_status::ready) return false;
  return answer.get();
}

void Connection::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the thread.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Connection::run_tasks(const Registry* registry) {
  for (;;) {
    std::function<void(const Registry*)> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(registry);
  }
}

std::string Connection::log_prefix() const {
  return purpose_.empty() ? "Wayland: " : "Wayland (" + purpose_ + "): ";
}

void Connection::run() {
  pthread_setname_np(pthread_self(), "wayland");
  if (wake_fd_ < 0) {
    agent_log(log_prefix() + "no event descriptor (" + std::strerror(errno) + "); no Wayland sources");
    run_tasks(nullptr);
    return;
  }
  bool said_down = false;
  // The last connection was lost soon after it was made: the tries after it
  // are not said, until one holds.
  bool quiet = false;
  bool stopped = false;
  while (!stopped) {
    std::string why;
    if (connect_once(why)) {
      if (said_down && !quiet) agent_log(log_prefix() + "connected to the compositor again (" + display_name() + ")");
      if (!quiet) said_down = false;
      const auto made = std::chrono::steady_clock::now();
      if (serve(quiet) == Outcome::stopped) break;
      why = unanswered_ ? "it left a round trip unanswered" : error_text(display_);
      disconnect(/*lost=*/true);
      if (!quiet)
        agent_log(log_prefix() + "lost the connection to the compositor (" + why + "); trying again every " +
                  std::to_string(kRetryEvery.count()) + " s");
      quiet = std::chrono::steady_clock::now() - made < kRetryEvery;
      said_down = true;
    } else if (!said_down) {
      agent_log(log_prefix() + "can't connect to the compositor at " + display_name() + " (" + why +
                "); trying again every " + std::to_string(kRetryEvery.count()) + " s");
      said_down = true;
    }
    // Not connected: tasks get no registry; a new try after the pause.
    const auto next_try = std::chrono::steady_clock::now() + kRetryEvery;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          stopped = true;
          break;
        }
      }
      run_tasks(nullptr);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{wake_fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }
  disconnect(/*lost=*/false);
  run_tasks(nullptr);
  clients_.clear();
}

bool Connection::connect_once(std::string& why) {
  display_ = wl_display_connect(nullptr);
  if (!display_) {
    why = std::strerror(errno);
    return false;
  }
  static const wl_registry_listener registry_listener = {&Connection::on_global, &Connection::on_global_remove};
  static const wl_callback_listener sync_listener = {&Connection::on_first_sync};
  registry_ = std::make_unique<Registry>(display_, wl_display_get_registry(display_));
  wl_registry_add_listener(registry_->registry_, &registry_listener, this);
  first_sync_ = wl_display_sync(display_);
  wl_callback_add_listener(first_sync_, &sync_listener, this);
  settled_ = false;
  return true;
}

// `quiet`: the connections before were lost soon after they were made and
// not said; once this one has lasted one pause its return is said and
// `quiet` cleared.
Connection::Outcome Connection::serve(bool& quiet) {
  using Clock = std::chrono::steady_clock;
  const auto hold_from = Clock::now() + kRetryEvery;
  bool held = !quiet;
  unanswered_ = false;
  for (;;) {
    // Sleep until the compositor sends, a task comes, or the first deadline.
    std::optional<Clock::time_point> until;
    if (!held) until = hold_from;
    if (settled_) {
      for (const auto& client : clients_) {
        if (const auto d = client->deadline(); d && (!until || *d < *until)) until = d;
      }
    }
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    bool woken = false;
    if (!dispatch_round(display_, wake_fd_, timeout_ms, woken)) return Outcome::lost;
    if (woken) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      std::lock_guard lock(mutex_);
      if (stopping_) return Outcome::stopped;
    }
    // Until the first globals are in, tasks wait: they may want to bind.
    if (!settled_) continue;
    run_tasks(registry_.get());
    const auto now = Clock::now();
    if (!held && now >= hold_from) {
      held = true;
      quiet = false;
      agent_log(log_prefix() + "connected to the compositor again (" + display_name() + ")");
    }
    for (const auto& client : clients_) {
      if (const auto d = client->deadline(); d && *d <= now && client->deadline_passed(*registry_)) unanswered_ = true;
    }
    if (unanswered_) return Outcome::lost;
  }
}

void Connection::disconnect(bool lost) {
  if (!display_) return;
  for (auto& client : clients_) client->disconnected(lost);
  if (first_sync_) wl_callback_destroy(first_sync_);
  first_sync_ = nullptr;
  if (registry_) wl_registry_destroy(registry_->registry_);
  registry_.reset();
  wl_display_disconnect(display_);
  display_ = nullptr;
  settled_ = false;
}

void Connection::on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  Registry& registry = *self->registry_;
  registry.globals_.push_back(Global{name, interface, version});
  if (!self->settled_) return;
  const Global added = registry.globals_.back();
  for (auto& client : self->clients_) client->global_added(registry, added);
}

void Connection::on_global_remove(void* data, wl_registry*, uint32_t name) {
  auto* self = static_cast<Connection*>(data);
  Registry& registry = *self->registry_;
  auto it = std::find_if(registry.globals_.begin(), registry.globals_.end(),
                         [name](const Global& g) { return g.name == name; });
  if (it == registry.globals_.end()) return;
  const Global removed = *it;
  registry.globals_.erase(it);
  if (!self->settled_) return;
  for (auto& client : self->clients_) client->global_removed(registry, removed);
}

void Connection::on_first_sync(void* data, wl_callback* callback, uint32_t) {
  auto* self = static_cast<Connection*>(data);
  wl_callback_destroy(callback);
  self->first_sync_ = nullptr;
  self->settled_ = true;
  for (auto& client : self->clients_) client->connected(*self->registry_);
}

std::optional<std::vector<Global>> list_globals(std::chrono::milliseconds timeout) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  struct Listing {
    std::vector<Global> globals;
    bool done = false;
  } listing;
  static const wl_registry_listener registry_listener = {
      [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
        static_cast<Listing*>(data)->globals.push_back(Global{name, interface, version});
      },
      [](void* data, wl_registry*, uint32_t name) {
        auto& globals = static_cast<Listing*>(data)->globals;
        std::erase_if(globals, [name](const Global& g) { return g.name == name; });
      }};
  static const wl_callback_listener sync_listener = {
      [](void* data, wl_callback*, uint32_t) { static_cast<Listing*>(data)->done = true; }};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &listing);
  wl_callback* sync = wl_display_sync(display);
  wl_callback_add_listener(sync, &sync_listener, &listing);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = true;
  while (ok && !listing.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bool unused = false;
    ok = dispatch_round(display, -1, static_cast<int>(left.count()), unused);
  }
  wl_callback_destroy(sync);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!listing.done) return std::nullopt;
  return std::move(listing.globals);
}

}  // namespace vantrel::platform::wayland
