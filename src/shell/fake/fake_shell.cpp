#include "shell/fake/fake_shell.h"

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
  std::vector<std::pair<std::string, std::string>> emitted;
  std::map<std::string, int> windows_shown;
  int extra_replies = 0;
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

class FakeShell::Handle : public AppHandle {
 public:
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void show_widget() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->windows_shown["mini"];
  }
  LoginItems& login_items() override { return state_->login_items; }
  void request_exit(int exit_code) override { state_->request_exit(exit_code); }
  void request_restart() override { state_->request_exit(kRestartExitCode); }
  Status open_url(const std::string& url) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->opened_urls.push_back(url);
    return {};
  }
  Result<std::shared_ptr<Updater>> updater() override { return std::shared_ptr<Updater>(state_->updater); }
  void emit_all(const std::string& event, const std::string& payload_json) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->emitted.emplace_back(event, payload_json);
  }

 private:
  std::shared_ptr<State> state_;
};

FakeShell::FakeShell() : state_(std::make_shared<State>()), handle_(std::make_shared<Handle>(state_)) {
  state_->setup_failure = [](const std::string& error) { fatal(error); };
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

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->opened_urls;
}

std::map<std::string, int> FakeShell::windows_shown() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->windows_shown;
}

FakeLoginItems& FakeShell::login_items() { return state_->login_items; }
FakeUpdater& FakeShell::updater() { return *state_->updater; }

}  // namespace vantrel
