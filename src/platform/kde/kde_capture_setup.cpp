// What pictures need on KDE Plasma: KWin takes them only for a program
// that a desktop file names with the interface in
// X-KDE-DBUS-Restricted-Interfaces. The installed launcher entry names the
// installed program; for any other copy the set-up writes such a file for
// the user, which KWin reads as soon as it is there.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/data_dir.h"
#include "core/private_write.h"
#include "platform/dbus/session_bus.h"
#include "platform/kde/kde.h"
#include "platform/kde/kwin_screenshot.h"

namespace vantrel::platform::kde {
namespace {

namespace fs = std::filesystem;

// The Exec value of a desktop file naming `program` alone, quoted as the
// desktop entry rules say (KWin compares it with the program's path);
// none for a path no desktop file can hold.
std::optional<std::string> exec_of(const std::string& program) {
  std::string out = "\"";
  for (const char c : program) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    // Inside the quotes, these four take a backslash; a backslash in a
    // desktop file's value is itself written twice.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    out.push_back(c);
  }
  return out + "\"";
}

CaptureSupport support_of(ScreenshotAccess access) {
  switch (access) {
    case ScreenshotAccess::allowed:
      return {true, kSetupNotNeeded};
    case ScreenshotAccess::refused:
      return {false, kSetupAllowKdeScreenshots};
    case ScreenshotAccess::unavailable:
      break;
  }
  // KWin does not run, or takes no pictures at all: nothing to set up.
  return {false, kSetupNotNeeded};
}

class KdeScreenAccess final : public ScreenAccess {
 public:
  bool preflight() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (asked_ && now - asked_at_ < std::chrono::seconds(5)) return allowed_;
    asked_ = true;
    asked_at_ = now;
    if (!bus_ || g_dbus_connection_is_closed(bus_.get())) bus_ = dbus::open_session_bus();
    allowed_ = screenshot_access(bus_.get()) == ScreenshotAccess::allowed;
    return allowed_;
  }
  // Nothing to ask the user here: the set-up writes the permission.
  bool request() override { return preflight(); }

 private:
  std::mutex mutex_;
  dbus::OwnedConnection bus_;
  bool asked_ = false, allowed_ = false;
  std::chrono::steady_clock::time_point asked_at_{};
};

}  // namespace

std::optional<fs::path> kde_permission_file() {
  fs::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    data_home = xdg;
  } else {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    data_home = *home / ".local/share";
  }
  return data_home / "applications/vantrel-agent-screenshots.desktop";
}

CaptureSupport kde_capture_state() {
  dbus::OwnedConnection bus = dbus::open_session_bus();
  if (!bus) return {false, kSetupFailed};
  return support_of(screenshot_access(bus.get()));
}

Result<CaptureSupport> kde_capture_install(const std::string& program) {
  dbus::OwnedConnection bus = dbus::open_session_bus();
  if (!bus) return fail("no session bus");
  const ScreenshotAccess before = screenshot_access(bus.get());
  if (before != ScreenshotAccess::refused) return support_of(before);
  const auto file = kde_permission_file();
  if (!file) return fail("no home folder");
  const auto exec = exec_of(program);
  if (!exec) return fail("the program's path can't be named in a desktop file");
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail("the permission could not be written: " + ec.message());
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vantrel screen capture\n"
      "Comment=Lets KWin take the window pictures that Vantrel records\n"
      "Exec=" + *exec + "\n"
      "NoDisplay=true\n"
      "X-KDE-DBUS-Restricted-Interfaces=" + std::string(kScreenShotInterface) + "\n";
  if (Status written = write_file_privately(*file, entry); !written)
    return fail("the permission could not be written: " + written.error());
  // KWin looks at the desktop files again when it next checks a caller,
  // at most every few seconds.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const ScreenshotAccess now = screenshot_access(bus.get());
    if (now != ScreenshotAccess::refused) return support_of(now);
  }
  return fail("KDE has not taken the permission yet — log out and back in, then try again");
}

std::unique_ptr<ScreenAccess> make_kde_screen_access() { return std::make_unique<KdeScreenAccess>(); }

}  // namespace vantrel::platform::kde
