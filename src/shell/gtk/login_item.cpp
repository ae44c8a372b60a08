#include "shell/gtk/login_item.h"

#include <cstdlib>
#include <system_error>

#include "core/data_dir.h"
#include "core/private_write.h"

namespace vantrel::gtk {

std::filesystem::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config == '/') {
    base = config;
  } else {
    base = home_dir().value_or(std::filesystem::current_path()) / ".config";
  }
  return base / "autostart" / "vantrel-agent.desktop";
}

std::string autostart_entry(const std::filesystem::path& program) {
  // The Exec key's quoting: the argument in double quotes with ", `, $ and the
  // backslash escaped; then the string value's own escaping doubles every backslash.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Vantrel\nComment=vantrel desktop capture agent\nExec=" + quoted +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

XdgLoginItems::XdgLoginItems(std::filesystem::path program) : program_(std::move(program)) {}

Status XdgLoginItems::enable() {
  std::error_code ec;
  std::filesystem::path program = program_;
  if (program.empty()) program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) return fail("can't find this program's path");
  // A line break would end the Exec key and start keys of its own.
  for (unsigned char c : program.string()) {
    if (c < 0x20 || c == 0x7f) return fail("this program's path can't stand in an autostart entry");
  }
  const std::filesystem::path entry = autostart_entry_path();
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail("can't make " + entry.parent_path().string() + ": " + ec.message());
  return write_file_privately(entry, autostart_entry(program));
}

Status XdgLoginItems::disable() {
  std::error_code ec;
  const std::filesystem::path entry = autostart_entry_path();
  if (!std::filesystem::remove(entry, ec) && ec) return fail("can't remove " + entry.string() + ": " + ec.message());
  return {};
}

}  // namespace vantrel::gtk
