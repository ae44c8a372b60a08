// Application context for the sampler's tick: a normalised application name,
// whether it is a browser, the project open in an editor, a coding
// assistant's state read from a terminal's screen text, and application
// icons for the status surfaces. Everything runs on the sampler thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/owned_mutex.h"
#include "core/records/app_icons.h"
#include "platform/platform.h"
#include "probes/probe.h"

namespace vantrel {

// Applications whose icon was already looked for in this run; the sampler's own.
using SeenApps = std::set<std::string>;

// Editor manifests larger than this count as unreadable.
inline constexpr size_t kManifestMaxBytes = 1048576;

// The name trimmed; any spelling of "whatsapp", with or without ".root",
// becomes "WhatsApp".
std::string normalize_app_name(std::string_view name);

// Substring tests of the lower-case name against the browser, editor and
// terminal lists.
bool is_browser(std::string_view app_name);
bool is_editor(std::string_view app_name);
bool is_terminal(std::string_view app_name);

// The last editor lookup; the sampler's own.
struct ProjectLookup {
  int32_t pid = 0;
  int64_t at_ns = 0;  // UTC epoch nanoseconds
  std::optional<std::string> hint;
};
struct ProjectCache {
  std::optional<ProjectLookup> last;
};

// The name of the project open in an editor, from its working folder and the
// project's manifests; read at most once per 60 seconds for one process.
std::optional<std::string> editor_project_hint(std::string_view app_name, int32_t pid, int64_t now_ns,
                                               ProjectCache& cache, platform::ProcessFolders& folders);

// The name under [package] or [project] of a TOML manifest.
std::optional<std::string> manifest_project_name(std::string_view toml);

// A coding assistant working or waiting in a terminal, told by its screen text.
std::optional<SessionObservation> terminal_observation(std::string_view app_name,
                                                       const std::optional<std::string>& title,
                                                       std::string_view text);

// Where icon files are looked for by name (desktop entries and icon themes).
struct IconSearchFolders {
  std::vector<std::filesystem::path> applications;
  std::vector<std::filesystem::path> themes;
  std::vector<std::filesystem::path> pixmaps;
};
IconSearchFolders system_icon_folders(const std::optional<std::filesystem::path>& home);

// The PNG data URL of the first icon file found for an application whose
// desktop entry names `word` (lower case), or named `word` itself.
std::optional<std::string> find_icon_file(std::string_view word, const IconSearchFolders& folders);

// Looks up the icon of `window`'s application (the window the tick read) and
// stores it under its normalised name. The caller has added the name to `seen`.
void collect_app_icon(SeenApps& seen, SharedAppIcons& icons, const platform::FrontWindow& window,
                      platform::WindowQuery& query, platform::ImageCodec& codec, const IconSearchFolders& folders);
void collect_app_icon(SeenApps& seen, SharedAppIcons& icons, const platform::FrontWindow& window,
                      platform::WindowQuery& query, platform::ImageCodec& codec);

// Whether `path`, resolved, lies inside one of the resolved roots.
bool path_under_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace vantrel
