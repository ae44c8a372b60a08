// Reading the state databases of VS Code-family editors (and other tools'
// SQLite files) without disturbing the programs that own them: read-only
// connections with a short lock wait, one key of the editors' key-value
// table, the workspaces in use, and a workspace's opened folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/strict_json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel {

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
// A connection owned by one probe pass; closed when it goes out of scope.
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// A prepared statement. Values from other programs' databases only ever
// reach SQL through the bind calls.
class SqlStatement {
 public:
  // Nothing when the statement can't be prepared (missing table or column).
  static std::optional<SqlStatement> prepare(sqlite3* db, std::string_view sql);

  SqlStatement(SqlStatement&& other) noexcept;
  SqlStatement& operator=(SqlStatement&& other) noexcept;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Parameters count from 1; false when binding fails.
  bool bind_text(int index, std::string_view text);
  bool bind_i64(int index, int64_t value);

  enum class Step { Row, Done, Error };
  Step step();

  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  int64_t column_i64(int column) const;
  double column_double(int column) const;
  // The bytes of a text or blob column (empty for the other types).
  std::string column_bytes(int column) const;

 private:
  explicit SqlStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// The editors' fixed quiet window: a state file older than this isn't in use.
inline constexpr int64_t kRecentWindowSecs = 300;

// Read-only, extended result codes, 50 ms busy timeout; never creates the file.
Result<SqliteDb> open_readonly_db(const std::filesystem::path& path);

// The JSON value stored under `key` in ItemTable, or nothing.
std::optional<ojson> read_item_table_value(sqlite3* db, std::string_view key);

// Parses one JSON document of at most 128 levels of nesting, white space
// allowed around it. Nothing on any error.
std::optional<ojson> parse_json_limited(std::string_view bytes);

struct WorkspaceDb {
  std::filesystem::path folder;
  uint64_t db_size = 0;
  std::string name;
};

// The workspaces below a "workspaceStorage" folder whose "state.vscdb"
// changed within the last 300 seconds (none in the future), in listing order.
std::vector<WorkspaceDb> recent_workspace_dbs(const std::filesystem::path& storage,
                                              const Clock& clock = system_clock());

// The folder a workspace's "workspace.json" names, as a path text.
std::optional<std::string> workspace_folder(const std::filesystem::path& workspace);

// "file:///c%3A/work" -> "c:/work"; never fails.
std::string file_uri_to_path(std::string_view text);

// Whether the file changed within the last 300 seconds (or in the future).
bool recently_modified(const std::filesystem::path& path, const Clock& clock = system_clock());

// home / "Library/Application Support" / "Cursor" / "User".
std::optional<std::filesystem::path> cursor_user_dir();
std::optional<std::filesystem::path> cursor_user_dir(const std::optional<std::filesystem::path>& home);

// Whether a name read from another program's data can be joined onto a
// folder: one component, not "." or "..", no separators, no NUL.
bool is_plain_component(std::string_view name);

}  // namespace vantrel
