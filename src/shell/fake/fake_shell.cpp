#include "shell/fake/fake_shell.h"

#include <algorithm>
#include <stdexcept>

#include "core/failure_hooks.h"

namespace vantrel {

// ---- login items ----

Status FakeLoginItems::enable() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("enable");
  if (error_) return fail(*error_);
  enabled_ = true;
  return {};
}

Status FakeLoginItems::disable() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("disable");
  if (error_) return fail(*error_);
  enabled_ = false;
  return {};
}

bool FakeLoginItems::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

std::vector<std::string> FakeLoginItems::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeLoginItems::fail_with(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = std::move(error);
}

// ---- updater ----

Result<std::optional<UpdateOffer>> FakeUpdater::check() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (check_error_) return fail(*check_error_);
  return offer_;
}

Status FakeUpdater::download_and_install(const UpdateOffer& offer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (install_error_) return fail(*install_error_);
  installed_.push_back(offer.version);
  return {};
}

void FakeUpdater::offer(std::optional<UpdateOffer> offer) {
  std::lock_guard<std::mutex> lock(mutex_);
  offer_ = std::move(offer);
}

void FakeUpdater::fail_check(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_error_ = std::move(error);
}

void FakeUpdater::fail_install(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  install_error_ = std::move(error);
}

std::vector<std::string> FakeUpdater::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

// ---- shell ----

struct FakeShell::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  std::optional<int> exit_code;  // set by the first exit request of the loop
  bool loop_running = false;
  bool built = false;
  std::optional<std::string> build_error;
  ShellParts parts;
  std::optional<AppContext> context;
  std::function<void(const std::string&)> setup_failure;
  std::vector<RunEvent> run_events;
  std::vector<int> exit_requests;
  std::vector<std::string> opened_urls;
  std::optional<std::string> open_url_error;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::map<std::string, int> windows_shown;
  int extra_replies = 0;
  std::map<std::string, FakeWindow> windows;
  std::vector<MonitorInfo> monitors{MonitorInfo{Rect{0, 0, 1920, 1080}, 1.0, true}};
  bool places_windows = true;
  WindowEventFn on_window_event;
  bool tray_made = false;
  std::optional<std::string> tray_error;
  std::optional<std::pair<std::string, std::string>> item_text_error;  // item id, error
  std::vector<TrayItem> tray_items;
  std::string tooltip;
  TrayClickFn on_tray_click;
  FakeLoginItems login_items;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();

  void request_exit(int code) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      exit_requests.push_back(code);
      if (!exit_code) exit_code = code;
    }
    changed.notify_all();
  }
};

class FakeShell::Handle : public AppHandle, public ShellWindows, public ShellTray {
 public:
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void show_widget() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->windows_shown["mini"];
    if (auto it = state_->windows.find("mini"); it != state_->windows.end()) it->second.visible = true;
  }
  LoginItems& login_items() override { return state_->login_items; }
  void request_exit(int exit_code) override { state_->request_exit(exit_code); }
  void request_restart() override { state_->request_exit(kRestartExitCode); }
  Status open_url(const std::string& url) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->open_url_error) return fail(*state_->open_url_error);
    state_->opened_urls.push_back(url);
    return {};
  }
  Result<std::shared_ptr<Updater>> updater() override { return std::shared_ptr<Updater>(state_->updater); }
  void emit_all(const std::string& event, const std::string& payload_json) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->emitted.emplace_back(event, payload_json);
  }

  // ShellWindows
  Status create_window(const WindowSpec& spec) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->windows.count(spec.label)) return fail("a window labelled " + spec.label + " exists already");
    state_->windows[spec.label] = FakeWindow{spec, Rect{0, 0, spec.width, spec.height}, spec.visible};
    return {};
  }
  bool has_window(const std::string& label) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->windows.count(label) != 0;
  }
  bool show_window(const std::string& label) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return false;
    it->second.visible = true;
    ++state_->windows_shown[label];
    return true;
  }
  bool hide_window(const std::string& label) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return false;
    it->second.visible = false;
    return true;
  }
  bool is_visible(const std::string& label) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->windows.find(label);
    return it != state_->windows.end() && it->second.visible;
  }
  std::optional<Rect> window_geometry(const std::string& label) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return std::nullopt;
    return it->second.geometry;
  }
  // Like a real window manager, a move is reported at once, while the
  // window still has its old size.
  bool set_window_position(const std::string& label, int x, int y) override {
    WindowEventFn handler;
    WindowEvent event{WindowEventKind::moved, label, x, y};
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto it = state_->windows.find(label);
      if (it == state_->windows.end()) return false;
      Rect& g = it->second.geometry;
      if (g.x == x && g.y == y) return true;
      g.x = x;
      g.y = y;
      event.width = g.width;
      event.height = g.height;
      handler = state_->on_window_event;
    }
    if (handler) handler(event);
    return true;
  }
  bool set_window_size(const std::string& label, int width, int height) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return false;
    it->second.geometry.width = width;
    it->second.geometry.height = height;
    return true;
  }
  std::vector<MonitorInfo> monitors() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->monitors;
  }
  bool places_windows() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->places_windows;
  }
  void on_window_event(WindowEventFn handler) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->on_window_event = std::move(handler);
  }

  // ShellTray
  Status create_tray(const std::string&, const std::vector<TrayItem>& items, TrayClickFn on_click) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->tray_error) return fail(*state_->tray_error);
    if (state_->tray_made) return fail("the tray icon exists already");
    state_->tray_made = true;
    state_->tray_items = items;
    state_->on_tray_click = std::move(on_click);
    return {};
  }
  bool set_item_text(const std::string& item_id, const std::string& text) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->item_text_error && state_->item_text_error->first == item_id)
      throw std::runtime_error(state_->item_text_error->second);
    for (TrayItem& item : state_->tray_items)
      if (item.id == item_id) {
        item.text = text;
        return true;
      }
    return false;
  }
  bool set_item_enabled(const std::string& item_id, bool enabled) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (TrayItem& item : state_->tray_items)
      if (item.id == item_id) {
        item.enabled = enabled;
        return true;
      }
    return false;
  }
  bool insert_item(size_t index, const TrayItem& item) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->tray_made) return false;
    auto& items = state_->tray_items;
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(index, items.size())), item);
    return true;
  }
  std::vector<TrayItem> tray_items() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tray_items;
  }
  bool set_tooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->tray_made) return false;
    state_->tooltip = text;
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

FakeShell::FakeShell() : state_(std::make_shared<State>()), handle_(std::make_shared<Handle>(state_)) {
  state_->setup_failure = [](const std::string& error) { fatal(error); };
  WindowSpec mini;
  mini.label = "mini";
  mini.width = mini.height = 64;
  mini.visible = false;
  state_->windows["mini"] = FakeWindow{mini, Rect{0, 0, 64, 64}, false};
}

FakeShell::~FakeShell() = default;

Status FakeShell::build(ShellParts parts, const AppContext& context) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->build_error) return fail(*state_->build_error);
  state_->parts = std::move(parts);
  state_->context = context;
  state_->built = true;
  return {};
}

int FakeShell::run(RunEventFn on_run_event) {
  SetupFn setup;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->built) return 1;
    setup = state_->parts.setup;
  }
  const auto deliver = [&](RunEvent event) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->run_events.push_back(event);
    }
    if (on_run_event) on_run_event(*handle_, event);
  };

  if (setup) {
    Status status = setup(handle_);
    if (!status) {
      std::function<void(const std::string&)> failure;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        failure = state_->setup_failure;
      }
      failure(status.error());
    }
  }
  deliver(RunEvent{RunEventKind::ready, 0});
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loop_running = true;
  }
  state_->changed.notify_all();

  int code = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->tasks.empty() || state_->exit_code.has_value(); });
      if (!state_->tasks.empty()) {
        task = std::move(state_->tasks.front());
        state_->tasks.pop_front();
      } else {
        code = *state_->exit_code;
        break;
      }
    }
    task();
  }
  deliver(RunEvent{RunEventKind::exit_requested, code});
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loop_running = false;
  }
  deliver(RunEvent{RunEventKind::exit, code});
  return code;
}

AppHandlePtr FakeShell::handle() { return handle_; }

void FakeShell::fail_build(std::string error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->build_error = std::move(error);
}

void FakeShell::on_setup_failure(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->setup_failure = std::move(handler);
}

void FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->changed.notify_all();
}

void FakeShell::second_launch() {
  post([this] {
    SecondInstanceFn callback;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      callback = state_->parts.on_second_instance;
    }
    if (callback) callback(*handle_);
  });
}

bool FakeShell::wait_until_running(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->loop_running; });
}

std::optional<InvokeOutcome> FakeShell::invoke(const std::string& label, const std::string& command,
                                               const std::string& args_json, std::chrono::milliseconds timeout) {
  struct Call {
    std::mutex mutex;
    std::condition_variable replied;
    std::optional<InvokeOutcome> outcome;
  };
  auto call = std::make_shared<Call>();
  InvokeReply reply = [call, state = state_](bool ok, std::string json) {
    {
      std::lock_guard<std::mutex> lock(call->mutex);
      if (!call->outcome) {
        call->outcome = InvokeOutcome{ok, std::move(json)};
        call->replied.notify_all();
        return;
      }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->extra_replies;
  };

  InvokeFn handler;
  bool on_loop = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    handler = state_->parts.invoke;
    on_loop = state_->loop_running;
  }
  auto run = [handler, label, command, args_json, reply] {
    if (handler)
      handler(label, command, args_json, reply);
    else
      reply(false, "\"command " + command + " not found\"");
  };
  if (on_loop)
    post(std::move(run));
  else
    run();

  std::unique_lock<std::mutex> lock(call->mutex);
  call->replied.wait_for(lock, timeout, [&] { return call->outcome.has_value(); });
  return call->outcome;
}

int FakeShell::extra_replies() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->extra_replies;
}

bool FakeShell::built() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->built;
}

std::optional<AppContext> FakeShell::context() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->context;
}

std::vector<RunEvent> FakeShell::run_events() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->run_events;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exit_requests;
}

std::vector<std::pair<std::string, std::string>> FakeShell::emitted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->emitted;
}

void FakeShell::fail_opening_urls(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->open_url_error = std::move(error);
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->opened_urls;
}

std::map<std::string, int> FakeShell::windows_shown() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->windows_shown;
}

void FakeShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->monitors = std::move(monitors);
}

void FakeShell::set_places_windows(bool places) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->places_windows = places;
}

void FakeShell::remove_window(const std::string& label) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->windows.erase(label);
}

void FakeShell::set_geometry(const std::string& label, Rect geometry) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (auto it = state_->windows.find(label); it != state_->windows.end()) it->second.geometry = geometry;
}

bool FakeShell::fire_window_event(const WindowEvent& event) {
  WindowEventFn handler;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    handler = state_->on_window_event;
  }
  const bool refused = handler && handler(event);
  if (event.kind == WindowEventKind::close_requested && !refused) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->windows.erase(event.label);
  }
  return refused;
}

bool FakeShell::drag(const std::string& label, int x, int y) {
  Rect g;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return false;
    it->second.geometry.x = x;
    it->second.geometry.y = y;
    g = it->second.geometry;
  }
  fire_window_event(WindowEvent{WindowEventKind::moved, label, x, y, g.width, g.height});
  fire_window_event(WindowEvent{WindowEventKind::drag_ended, label, x, y, g.width, g.height});
  return true;
}

void FakeShell::fail_tray(std::string error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->tray_error = std::move(error);
}

void FakeShell::fail_item_text(std::string item_id, std::string error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->item_text_error.emplace(std::move(item_id), std::move(error));
}

void FakeShell::click_tray_item(const std::string& item_id) {
  TrayClickFn click;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    click = state_->on_tray_click;
  }
  if (click) click(item_id);
}

std::optional<FakeWindow> FakeShell::window(const std::string& label) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  return it->second;
}

std::vector<TrayItem> FakeShell::tray_items() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tray_items;
}

std::optional<std::string> FakeShell::tray_tooltip() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->tray_made) return std::nullopt;
  return state_->tooltip;
}

FakeLoginItems& FakeShell::login_items() { return state_->login_items; }
FakeUpdater& FakeShell::updater() { return *state_->updater; }

}  // namespace vantrel
