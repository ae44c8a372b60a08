// vantrel-agent on the GTK shell: one running copy per user, a display or a
// clear word why not, then start-up and the shell's loop.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app_manifest.h"
#include "capture/sampler.h"
#include "core/agent_log.h"
#include "core/update/self_update.h"
#include "desktop/startup.h"
#include "shell/gtk/gtk_shell.h"

namespace vantrel {
namespace {

// The program file as found at start. Once an update has replaced it,
// /proc/self/exe names the old, deleted image: starting that again would
// bring the old version back.
std::string& start_executable() {
  static std::string path;
  return path;
}

// The restart an installed update asks for: the program's file, anew.
// Returns only when it could not be started.
void restart_program(char** argv) {
  unblock_exit_signals();
  std::fflush(nullptr);
  const std::string& path = start_executable();
  ::execv(path.empty() ? "/proc/self/exe" : path.c_str(), argv);
  agent_log(std::string("restart failed: ") + std::strerror(errno));
}

// The sampler's view of this machine: the X display, Tesseract and the
// image codec. Made on the sampler thread, which alone uses them.
SamplerPlatform desktop_sampler_platform() {
  platform::WindowSystem windows = platform::make_x11_window_system();
  SamplerPlatform p;
  p.idle = std::move(windows.idle);
  p.windows = std::move(windows.windows);
  p.images = std::move(windows.images);
  p.recognizer = platform::make_tesseract_recognizer();
  p.codec = platform::make_image_codec();
  p.folders = platform::make_system_process_folders();
  return p;
}

}  // namespace

void desktop_main(int /*argc*/, char** argv) {
  start_executable() = running_executable_path().value_or("");
  block_exit_signals();
  // Before anything is read or shown: a second launch hands over and ends.
  std::unique_ptr<gtk::SingleInstanceGuard> guard;
  if (auto acquired = gtk::SingleInstanceGuard::acquire(gtk::single_instance_folder()); !acquired) {
    agent_log("single instance: " + acquired.error() + " — running without the guard");
  } else if (!*acquired) {
    std::fflush(nullptr);
    ::_exit(0);
  } else {
    guard = std::move(*acquired);
  }
  if (!gtk::open_display()) {
    std::fprintf(stderr, "%s\n", gtk::kNoDisplayMessage);
    std::fflush(nullptr);
    ::_exit(1);
  }

  set_sampler_platform(desktop_sampler_platform);
  const DesktopState state = build_desktop_state(true);
  auto manifest = std::make_shared<AppManifest>();
  gtk::GtkShellOptions options;
  options.manifest = manifest;
  options.single_instance = std::move(guard);
  options.restart_now = [argv] { restart_program(argv); };
  gtk::GtkShell shell(std::move(options));
  const int code = run_desktop_shell(state, shell, [manifest] {
    *manifest = build_app_context();
    return desktop_app_context();
  }, true);
  if (code == kRestartExitCode) restart_program(argv);
  std::fflush(nullptr);
  // Detached workers may still be mid-cycle: end without running static
  // destructors under their feet.
  ::_exit(code);
}

}  // namespace vantrel
