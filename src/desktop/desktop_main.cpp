// vantrel-agent on the GTK shell: one running copy per user, a display or a
// clear word why not, then start-up and the shell's loop.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/app_manifest.h"
#include "capture/own_windows.h"
#include "capture/sampler.h"
#include "core/agent_log.h"
#include "core/update/self_update.h"
#include "desktop/startup.h"
#include "platform/wlroots/compositor.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/layer_surface.h"

namespace vantrel {
namespace {

// While the widget has the keyboard the compositor names no window in
// front (a layer surface is none): the window in front is then the
// program's own, through which the sampler sees the user's window from
// before.
class WidgetAwareWindowQuery final : public platform::WindowQuery {
 public:
  explicit WidgetAwareWindowQuery(std::unique_ptr<platform::WindowQuery> inner) : inner_(std::move(inner)) {}
  Result<platform::FrontWindow> front_window() override {
    auto front = inner_->front_window();
    if (front || !gtk::LayerSurface::holds_keyboard()) return front;
    const OwnProcess self = this_process();
    platform::FrontWindow own;
    own.app_name = self.name;
    own.pid = self.pid;
    return own;
  }
  std::optional<std::string> window_icon(const platform::FrontWindow& window) override {
    return inner_->window_icon(window);
  }
  bool window_open(const platform::FrontWindow& window) override { return inner_->window_open(window); }
  Result<platform::FrontWindow> describe_window(uint32_t window_id) override {
    return inner_->describe_window(window_id);
  }

 private:
  std::unique_ptr<platform::WindowQuery> inner_;
};

// The sampler's view of this machine: the session's window system,
// Tesseract and the image codec. Made on the sampler thread, which alone
// uses them; the log says once which sources the session gives.
SamplerPlatform desktop_sampler_platform() {
  platform::WindowSystem windows = platform::make_session_window_system();
  static std::once_flag logged;
  std::call_once(logged, [&] { agent_log("activity sources: " + windows.sources); });
  SamplerPlatform p;
  p.idle = std::move(windows.idle);
  p.windows = std::make_unique<WidgetAwareWindowQuery>(std::move(windows.windows));
  p.images = std::move(windows.images);
  p.recognizer = platform::make_tesseract_recognizer();
  p.codec = platform::make_image_codec();
  p.folders = platform::make_system_process_folders();
  return p;
}

}  // namespace

void desktop_main(int /*argc*/, char** argv) {
  // An installed update renames the new program over this one; then
  // /proc/self/exe names the old, deleted image.
  const std::string program = program_path_at_start();
  block_exit_signals();
  // Before anything is read or shown: a second launch hands over and ends,
  // and a launch that can't tell whether it is the second doesn't run.
  auto acquired = gtk::SingleInstanceGuard::acquire(gtk::single_instance_folder());
  if (!acquired) {
    agent_log("single instance: " + acquired.error());
    std::fprintf(stderr, "vantrel-agent: %s\n", acquired.error().c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }
  if (!acquired->guard) {
    if (acquired->not_told) {
      agent_log("second launch: vantrel-agent is already running; couldn't surface it (" + *acquired->not_told + ")");
      std::fprintf(stderr, "vantrel-agent is already running; couldn't surface it (%s)\n",
                   acquired->not_told->c_str());
    }
    std::fflush(nullptr);
    // A launcher, a script or a service manager reads the status: a running
    // program that could not be told is a launch that failed.
    ::_exit(acquired->not_told ? 1 : 0);
  }
  std::unique_ptr<gtk::SingleInstanceGuard> guard = std::move(acquired->guard);
  // On a wlroots compositor the widget is a layer surface, which only GDK's
  // Wayland backend can make.
  const bool wayland_first = platform::current_session_kind() == platform::SessionKind::wlroots_wayland &&
                             platform::wlroots::windows_belong_on_wayland();
  if (!gtk::open_display(wayland_first ? gtk::DisplayBackend::wayland : gtk::DisplayBackend::x11)) {
    std::fprintf(stderr, "%s\n", gtk::kNoDisplayMessage);
    std::fflush(nullptr);
    ::_exit(1);
  }

  set_sampler_platform(desktop_sampler_platform);
  DesktopState state = build_desktop_state(true);
  // The shell owns the guard until the process ends.
  state.stop_second_launches = [guard = guard.get()] { guard->stop_answering(); };
  auto manifest = std::make_shared<AppManifest>();
  gtk::GtkShellOptions options;
  options.manifest = manifest;
  options.single_instance = std::move(guard);
  options.restart_now = [program, argv] { restart_program(program, argv); };
  gtk::GtkShell shell(std::move(options));
  const int code = run_desktop_shell(state, shell, [manifest] {
    *manifest = build_app_context();
    return desktop_app_context();
  }, true);
  if (code == kRestartExitCode) restart_program(program, argv);
  std::fflush(nullptr);
  // Detached workers may still be mid-cycle: end without running static
  // destructors under their feet.
  ::_exit(code);
}

}  // namespace vantrel
