// The Cursor probe: agent conversations (composers) listed in Cursor's state
// databases, the workspaces in use when Cursor lists none, and the agent
// transcripts below ~/.cursor/projects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/strict_json.h"
#include "probes/registry.h"

struct sqlite3;

namespace vantrel {

struct CursorPaths {
  std::optional<std::filesystem::path> workspace_storage;  // Cursor/User/workspaceStorage
  std::optional<std::filesystem::path> global_db;          // Cursor/User/globalStorage/state.vscdb
  std::optional<std::filesystem::path> projects_dir;       // ~/.cursor/projects
};

CursorPaths cursor_paths(const ProbeContext& context);

// One composer as Cursor lists it.
struct ComposerHeader {
  std::string composer_id;
  std::optional<std::string> project_path;
  uint64_t last_updated_at = 0;  // Unix ms: "lastUpdatedAt", else "createdAt"; 0 without either
};

// What the composer's own record says.
struct ComposerData {
  std::optional<uint64_t> last_updated_at;
  std::optional<int64_t> last_entry_type;
  std::optional<std::string> status;
  uint64_t entry_count = 0;
};

// The composers of a "composer.composerHeaders" / "composer.composerData"
// value, in array order. A workspace id is looked up below
// `workspace_storage` only when it is a single plain folder name.
std::vector<ComposerHeader> cursor_composer_headers(const ojson& value,
                                                    const std::optional<std::filesystem::path>& workspace_storage);

// The records of `ids` in the global database's cursorDiskKV, read with one
// statement per 400 ids. A record that is not JSON gives no data.
std::map<std::string, ComposerData> cursor_composer_data(sqlite3* db, const std::vector<std::string>& ids);

// The project folder a transcript's folder name encodes ("Users-user-shop"
// -> "/Users/user/shop", "c-work" -> "C:\work"), when that folder exists.
std::optional<std::string> cursor_transcript_project(const std::filesystem::path& transcript);

}  // namespace vantrel
