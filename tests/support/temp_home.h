// A temporary HOME for one test: made fresh, HOME pointed at it, removed and
// HOME restored afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // home / "Library/Application Support/vantrel" (not created by this call).
  std::filesystem::path data_dir() const;

  // Writes a file below the home, making its folders.
  void write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& path);

// A fresh temporary folder removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::testing
