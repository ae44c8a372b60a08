// A shell without windows for tests and for the desktop program until the
// GTK backend exists: it records what the program asks of it (windows shown,
// login item, opened URLs, exit and restart requests, the run events it
// delivered) and runs an event loop that ends on an exit request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/windows.h"

namespace vantrel {

class FakeLoginItems : public LoginItems {
 public:
  Status enable() override;
  Status disable() override;

  bool enabled() const;
  // "enable" / "disable", in call order.
  std::vector<std::string> calls() const;
  // Makes every later call fail with `error` (none: succeed again).
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::vector<std::string> calls_;
  std::optional<std::string> error_;
};

class FakeUpdater : public Updater {
 public:
  Result<std::optional<UpdateOffer>> check() override;
  Status download_and_install(const UpdateOffer& offer) override;

  void offer(std::optional<UpdateOffer> offer);
  void fail_check(std::optional<std::string> error);
  void fail_install(std::optional<std::string> error);
  std::vector<std::string> installed() const;  // versions, in order

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateOffer> offer_;
  std::optional<std::string> check_error_;
  std::optional<std::string> install_error_;
  std::vector<std::string> installed_;
};

// A window of the fake shell: where it is and whether it shows.
struct FakeWindow {
  WindowSpec spec;
  Rect geometry;  // logical pixels: outer position, inner size
  bool visible = false;
};

// The one reply a page call received.
struct InvokeOutcome {
  bool ok = false;
  std::string json;  // the value, or the rejection (a JSON string)
};

class FakeShell : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  Status build(ShellParts parts, const AppContext& context) override;
  int run(RunEventFn on_run_event) override;
  AppHandlePtr handle() override;

  // ---- controls ----
  // The next build fails with `error`.
  void fail_build(std::string error);
  // What a failed setup step does; by default it is a fatal internal failure.
  void on_setup_failure(std::function<void(const std::string&)> handler);
  // Runs `task` on the loop's thread (queued until the loop runs).
  void post(std::function<void()> task);
  // A second launch handing over to this instance.
  void second_launch();
  // Waits until the loop has started (setup done), up to `timeout`.
  bool wait_until_running(std::chrono::milliseconds timeout) const;
  // Calls the pages' command handler as a page of window `label` would: on
  // the loop's thread while the loop runs, else on the calling thread; then
  // waits up to `timeout` for the call's reply. None when no reply came.
  std::optional<InvokeOutcome> invoke(const std::string& label, const std::string& command,
                                      const std::string& args_json,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The screens the shell reports (one 1920 × 1080 primary at scale 1 by
  // default).
  void set_monitors(std::vector<MonitorInfo> monitors);
  // What places_windows() answers (true by default; false: as on Wayland).
  void set_places_windows(bool places);
  // Drops a window as if it had never been made ("mini" exists hidden from
  // the start, like the window the application declares).
  void remove_window(const std::string& label);
  // Puts a window at `geometry` without telling the program.
  void set_geometry(const std::string& label, Rect geometry);
  // Delivers a window event to the program's handler as the shell's main
  // loop would; a refused close leaves the window as it is, otherwise the
  // window is gone. Returns whether the close was refused.
  bool fire_window_event(const WindowEvent& event);
  // The user drags window `label`, as its page began, to (x, y): it is
  // moved there (a moved event at its size), then the drag's end is told
  // with that place. False when there is no such window.
  bool drag(const std::string& label, int x, int y);
  // The next create_tray fails with `error`.
  void fail_tray(std::string error);
  // From now on, setting the text of tray item `item_id` throws `error`
  // (an internal failure on the thread that asks).
  void fail_item_text(std::string item_id, std::string error);
  // The user chooses a tray menu item.
  void click_tray_item(const std::string& item_id);
  // Every page open from now on fails with `error` (none: opens again).
  void fail_opening_urls(std::optional<std::string> error);

  // ---- records ----
  bool built() const;
  std::optional<AppContext> context() const;
  std::vector<RunEvent> run_events() const;
  std::vector<int> exit_requests() const;  // codes, restart requests included
  std::vector<std::string> opened_urls() const;
  // Events sent to every page: (event, payload JSON), in order.
  std::vector<std::pair<std::string, std::string>> emitted() const;
  std::optional<FakeWindow> window(const std::string& label) const;
  std::vector<TrayItem> tray_items() const;
  std::optional<std::string> tray_tooltip() const;  // none: no tray
  // Labels of windows, with how often each was shown.
  std::map<std::string, int> windows_shown() const;
  // Replies a call received after its first one (a handler must reply once).
  int extra_replies() const;
  FakeLoginItems& login_items();
  FakeUpdater& updater();

 private:
  struct State;
  class Handle;
  std::shared_ptr<State> state_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace vantrel
