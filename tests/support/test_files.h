// Files written for a test, with chosen modification times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::testing {

// Writes `content` to `path`, replacing the file and making its folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// Adds `content` to the end of `path`.
void append_file(const std::filesystem::path& path, const std::string& content);

// Sets both times of `path` to `ns` since the epoch; `link_itself` stamps a
// symbolic link rather than what it points at. A failure fails the test.
void set_mtime_ns(const std::filesystem::path& path, int64_t ns, bool link_itself = false);
// The same in whole seconds.
void set_mtime_secs(const std::filesystem::path& path, int64_t secs);

// Makes a FIFO at `path`; a failure fails the test.
void make_fifo(const std::filesystem::path& path);

// Runs `body` and says whether it returned within a few seconds. When it
// did not (stuck opening one of `fifos`), writers are attached to them until
// it returns, so the test ends with a failure instead of a hang.
bool returns_despite_fifos(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& body);

// The lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace vantrel::testing
