#include "core/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vantrel {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

namespace {

// mkdir -p with mode 0700 for each folder made; existing folders are left alone.
void make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::filesystem::path data_dir() {
  const auto home = home_dir();
  std::filesystem::path dir =
      home ? *home / "Library" / "Application Support" / "vantrel" : std::filesystem::path(".") / "vantrel";
  make_dirs(dir);
  return dir;
}

std::filesystem::path data_file(const std::string& name) { return data_dir() / name; }

}  // namespace vantrel
