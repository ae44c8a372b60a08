// Where the program's files live. Every path is built from data_dir() each
// time it is needed; no path is cached.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel {

// HOME when set and not empty, else the user database's home for the real
// user id, else none.
std::optional<std::filesystem::path> home_dir();

// home / "Library/Application Support" / "vantrel" (or "./vantrel" without a
// home), created with mode 0700 on every call; creation errors are ignored.
std::filesystem::path data_dir();

// data_dir() / name.
std::filesystem::path data_file(const std::string& name);

}  // namespace vantrel
