// What pictures need on KDE Plasma: KWin takes them only for a program
// that a desktop file names with the interface in
// X-KDE-DBUS-Restricted-Interfaces. The installed launcher entry names the
// installed program; for any other copy the set-up writes such a file for
// the user, which KWin reads as soon as it is there. Each copy of the
// program has a file of its own, named after its path, so that one copy's
// set-up never takes the permission of another.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/agent_log.h"
#include "core/data_dir.h"
#include "core/file_read.h"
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

// The program a permission file of ours names: its Exec value read back
// (the desktop file's escapes, then the quotes); none when it has no Exec.
std::optional<std::string> program_of(const std::string& entry) {
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return std::nullopt;
  at += 6;
  const size_t end = std::min(entry.find('\n', at), entry.size());
  std::string value;
  for (size_t i = at; i < end; ++i) {
    char c = entry[i];
    if (c == '\\' && i + 1 < end) {
      const char e = entry[++i];
      c = e == 's' ? ' ' : e == 't' ? '\t' : e;
    }
    value.push_back(c);
  }
  if (value.empty() || value[0] != '"') return value.substr(0, value.find(' '));
  std::string program;
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '"') return program;
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    program.push_back(value[i]);
  }
  return std::nullopt;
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

namespace {

constexpr const char* kPermissionName = "vantrel-agent-screenshots";

// The folder of the user's desktop files.
std::optional<fs::path> applications_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "applications";
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share/applications";
}

std::string entry_for(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vantrel screen capture\n"
         "Comment=Lets KWin take the window pictures that Vantrel records\n"
         "Exec=" + exec + "\n"
         "NoDisplay=true\n"
         "X-KDE-DBUS-Restricted-Interfaces=" + std::string(kScreenShotInterface) + "\n";
}

std::optional<std::string> program_in(const fs::path& file) {
  auto entry = read_whole_file(file, 64 * 1024);
  if (!entry) return std::nullopt;
  return program_of(*entry);
}

// The file of one name that builds before this one kept for whichever copy
// set up last; a file of its own is made for the copy it names, and the
// one name goes. (An older build still writes only that name, for itself:
// it never takes another copy's file.)
void move_shared_file(const std::string& program) {
  const auto dir = applications_dir();
  if (!dir) return;
  const fs::path shared = *dir / (std::string(kPermissionName) + ".desktop");
  const auto own = kde_permission_file(program);
  const auto exec = exec_of(program);
  if (!own || !exec || program_in(shared) != program) return;
  std::error_code ec;
  if (!fs::exists(*own, ec) && !write_file_privately(*own, entry_for(*exec))) return;
  fs::remove(shared, ec);
}

// Removes the permission files of copies whose executable is gone.
void remove_files_of_gone_copies() {
  const auto dir = applications_dir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPermissionName, 0) != 0 || entry.path().extension() != ".desktop") continue;
    const auto program = program_in(entry.path());
    // Gone, not merely out of reach (a folder it can't read now).
    std::error_code unknown;
    if (!program || program->empty() || (*program)[0] != '/' ||
        fs::status(*program, unknown).type() != fs::file_type::not_found)
      continue;
    if (fs::remove(entry.path(), unknown))
      agent_log("KDE screenshots: removed the permission of " + *program + ", which no longer exists");
  }
}

// Whether the running image is the file at `program` still. KWin knows a
// caller by /proc/PID/exe, which names a replaced file "… (deleted)": no
// desktop file names that, so pictures wait for the program to be started
// again from the new file.
bool runs_from(const std::string& program) {
  struct stat image {}, file {};
  if (::stat("/proc/self/exe", &image) != 0 || ::stat(program.c_str(), &file) != 0) return true;  // can't tell
  return image.st_dev == file.st_dev && image.st_ino == file.st_ino;
}

constexpr const char* kReplacedWhileRunning =
    "Vantrel was updated while it was running — quit it and start it again, and KDE lets it take screenshots";

}  // namespace

std::optional<fs::path> kde_permission_file(const std::string& program) {
  const auto dir = applications_dir();
  if (!dir) return std::nullopt;
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, program.c_str(), static_cast<gssize>(program.size()));
  const std::string hash(sum, 12);
  g_free(sum);
  return *dir / (std::string(kPermissionName) + "-" + hash + ".desktop");
}

CaptureSupport kde_capture_state(const std::string& program) {
  dbus::OwnedConnection bus = dbus::open_session_bus();
  if (!bus) return {false, kSetupFailed};
  const ScreenshotAccess access = screenshot_access(bus.get());
  if (access == ScreenshotAccess::allowed) move_shared_file(program);
  return support_of(access);
}

Result<CaptureSupport> kde_capture_install(const std::string& program) {
  dbus::OwnedConnection bus = dbus::open_session_bus();
  if (!bus) return fail("no session bus");
  const ScreenshotAccess before = screenshot_access(bus.get());
  if (before != ScreenshotAccess::refused) {
    if (before == ScreenshotAccess::allowed) move_shared_file(program);
    return support_of(before);
  }
  const auto file = kde_permission_file(program);
  if (!file) return fail("no home folder");
  const auto exec = exec_of(program);
  if (!exec) return fail("the program's path can't be named in a desktop file");
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail("the permission could not be written: " + ec.message());
  if (Status written = write_file_privately(*file, entry_for(*exec)); !written)
    return fail("the permission could not be written: " + written.error());
  move_shared_file(program);
  remove_files_of_gone_copies();
  // Written for the next start, which is the only one KWin will allow.
  if (!runs_from(program)) return fail(kReplacedWhileRunning);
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
