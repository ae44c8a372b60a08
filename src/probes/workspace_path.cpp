#include "probes/workspace_path.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

#include "core/clock.h"
#include "core/file_read.h"
#include "core/data_dir.h"
#include "core/utf8.h"
#include "probes/transcript_search.h"

namespace vantrel {
namespace {

constexpr int kBusyTimeoutMs = 50;
constexpr size_t kMaxJsonDepth = 128;
constexpr uint64_t kMaxWorkspaceFileBytes = 1'048'576;

// Modification time and size of a path, following links.
struct FileTimes {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
};

std::optional<FileTimes> stat_following(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileTimes times;
  times.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSec + st.st_mtim.tv_nsec;
  times.size = static_cast<uint64_t>(st.st_size);
  return times;
}

// Nesting deeper than the limit is refused before the parser sees it.
bool nesting_within_limit(std::string_view bytes) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const {
  if (db != nullptr) sqlite3_close_v2(db);
}

std::optional<SqlStatement> SqlStatement::prepare(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::nullopt;
  }
  return SqlStatement(stmt);
}

SqlStatement::SqlStatement(SqlStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqlStatement::~SqlStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

bool SqlStatement::bind_text(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

bool SqlStatement::bind_i64(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

SqlStatement::Step SqlStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Error;
}

int SqlStatement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

int64_t SqlStatement::column_i64(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqlStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SqlStatement::column_bytes(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_TEXT) {
    const auto* text = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
  }
  if (type == SQLITE_BLOB) {
    const void* blob = sqlite3_column_blob(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), static_cast<size_t>(n));
  }
  return {};
}

Result<SqliteDb> open_readonly_db(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return fail("database path contains a NUL byte");
  // Opening a FIFO would wait for a writer and hold up the pass.
  if (struct stat st {}; ::stat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail("cannot open database: not a regular file");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK || raw == nullptr) {
    std::string message = "cannot open database: ";
    message += sqlite3_errstr(rc);
    return fail(std::move(message));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);  // a failure here only means no lock wait
  return db;
}

std::optional<ojson> parse_json_limited(std::string_view bytes) {
  if (!check_json_surroundings(bytes) || !nesting_within_limit(bytes)) return std::nullopt;
  try {
    ojson value = ojson::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ojson> read_item_table_value(sqlite3* db, std::string_view key) {
  auto stmt = SqlStatement::prepare(db, "SELECT value FROM ItemTable WHERE key = ?1");
  if (!stmt || !stmt->bind_text(1, key)) return std::nullopt;
  if (stmt->step() != SqlStatement::Step::Row) return std::nullopt;
  return parse_json_limited(stmt->column_bytes(0));
}

std::vector<WorkspaceDb> recent_workspace_dbs(const std::filesystem::path& storage, const Clock& clock) {
  std::vector<WorkspaceDb> found;
  const int64_t now = clock.wall_ns();
  std::error_code ec;
  std::filesystem::directory_iterator it(storage, ec);
  if (ec) return found;
  const std::filesystem::directory_iterator end;
  while (it != end) {
    const std::filesystem::path folder = storage / it->path().filename();
    const auto times = stat_following(folder / "state.vscdb");
    if (times && times->mtime_ns <= now && now - times->mtime_ns <= kRecentWindowSecs * kNsPerSec)
      found.push_back(WorkspaceDb{folder, times->size, make_valid_utf8(folder.filename().native())});
    it.increment(ec);
    if (ec) break;
  }
  return found;
}

std::optional<std::string> workspace_folder(const std::filesystem::path& workspace) {
  // Read like any other program's file: a FIFO or an endless file put in
  // its place must not hold up the pass.
  auto text = read_file_part(workspace / "workspace.json", 0, kMaxWorkspaceFileBytes + 1);
  if (!text || text->size() > kMaxWorkspaceFileBytes || !is_valid_utf8(*text)) return std::nullopt;
  const auto doc = parse_json_limited(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto folder = doc->find("folder");
  if (folder == doc->end() || !folder->is_string()) return std::nullopt;
  return file_uri_to_path(folder->get_ref<const std::string&>());
}

std::string file_uri_to_path(std::string_view text) {
  constexpr std::string_view kPrefix = "file://";
  while (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());

  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }

  std::string path = make_valid_utf8(bytes);
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

bool recently_modified(const std::filesystem::path& path, const Clock& clock) {
  const auto times = stat_following(path);
  if (!times) return false;
  const int64_t now = clock.wall_ns();
  return times->mtime_ns > now || now - times->mtime_ns <= kRecentWindowSecs * kNsPerSec;
}

std::optional<std::filesystem::path> cursor_user_dir(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  return *home / "Library/Application Support" / "Cursor" / "User";
}

std::optional<std::filesystem::path> cursor_user_dir() { return cursor_user_dir(home_dir()); }

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace vantrel
