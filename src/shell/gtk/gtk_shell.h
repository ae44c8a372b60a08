// The desktop shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: one
// GTK main thread, the application's pages served from the asset table on
// "vantrel://localhost", the page bridge, the tray, the login item, the URL
// opener and the single-instance hand-over.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_manifest.h"
#include "shell/gtk/single_instance.h"
#include "shell/shell.h"
#include "shell/windows.h"

namespace vantrel::gtk {

enum class DisplayBackend { x11, wayland };

// Opens the display for GTK on the backend `first` where it can (X11 needs
// an X server: XWayland in a Wayland session), else on the other; false
// when there is no graphical session. Wayland first only where the
// compositor offers layer surfaces for the widget.
bool open_display(DisplayBackend first = DisplayBackend::x11);
// Whether GDK runs on its X11 backend (after open_display).
bool on_x11_display();

// The line vantrel-agent prints when it finds no display.
inline constexpr const char* kNoDisplayMessage =
    "vantrel-agent needs a graphical session (no display found); on a server run vantrel-agent-headless";

struct GtkShellOptions {
  // Read when the shell is built (start-up fills it on its own thread
  // before that).
  std::shared_ptr<const AppManifest> manifest;
  // Where the shared web context keeps its website data (nothing else is
  // written): the data directory's "webview" folder by default.
  std::filesystem::path web_data_dir;
  // The first launch's guard; none: no hand-over is listened for.
  std::unique_ptr<SingleInstanceGuard> single_instance;
  // The login-item service; none: the autostart entry of this program.
  std::unique_ptr<LoginItems> login_items;
  // Starts the program again at once; returns only when it could not. Used
  // by a restart request that comes after the loop has ended (its exit
  // handling has run by then); none: such a request is dropped.
  std::function<void()> restart_now;
};

class GtkShell : public Shell {
 public:
  // Call on the main thread after open_display().
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  Status build(ShellParts parts, const AppContext& context) override;
  int run(RunEventFn on_run_event) override;
  AppHandlePtr handle() override;

  // Runs `script` in the page of window `label` and hands its value as JSON
  // text (a promise is awaited) to `done` on the main thread. For
  // diagnostics and tests; pages never reach it.
  void evaluate_script(const std::string& label, const std::string& script,
                       std::function<void(Result<std::string>)> done);
  // Loads `html` as if it came from `base_uri`, bypassing the navigation
  // policy (a stand-in for a foreign page in tests).
  void load_foreign_html(const std::string& label, const std::string& html, const std::string& base_uri);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::gtk
