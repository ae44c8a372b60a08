#include "probes/opencode.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/utf8.h"
#include "probes/workspace_path.h"

namespace vantrel {
namespace {

constexpr int64_t kWindowMs = 600'000;

// Older databases carry the role in its own column.
constexpr const char* kRoleColumnQuery =
    "SELECT s.id, s.directory, COALESCE(s.time_updated, s.time_created, 0), "
    "(SELECT m.role FROM message m WHERE m.session_id = s.id ORDER BY m.time_created DESC LIMIT 1) "
    "FROM session s WHERE COALESCE(s.time_archived, 0) = 0 AND COALESCE(s.time_updated, s.time_created, 0) >= ?1";

// Current databases keep it inside each message's JSON `data`; a message whose
// data is not JSON gives no role instead of failing the whole statement.
constexpr const char* kRoleInDataQuery =
    "SELECT s.id, s.directory, COALESCE(s.time_updated, s.time_created, 0), "
    "(SELECT CASE WHEN json_valid(CAST(m.data AS TEXT)) THEN json_extract(CAST(m.data AS TEXT), '$.role') END "
    "FROM message m WHERE m.session_id = s.id ORDER BY m.time_created DESC LIMIT 1) "
    "FROM session s WHERE COALESCE(s.time_archived, 0) = 0 AND COALESCE(s.time_updated, s.time_created, 0) >= ?1";

bool message_has_role_column(sqlite3* db) {
  auto stmt = SqlStatement::prepare(db, "SELECT 1 FROM pragma_table_info('message') WHERE name = 'role'");
  return stmt && stmt->step() == SqlStatement::Step::Row;
}

std::optional<std::string> utf8_text(const SqlStatement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_TEXT) return std::nullopt;
  std::string text = stmt.column_bytes(column);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_assistant_role(const std::string& role) { return role == "ai" || role == "agent" || role == "assistant"; }

class OpencodeProbe final : public Probe {
 public:
  OpencodeProbe(std::optional<std::filesystem::path> db_path, const Clock& clock)
      : db_path_(std::move(db_path)), clock_(clock) {}

  std::string name() const override { return "opencode"; }

  bool available() override {
    struct stat st {};
    return db_path_ && ::stat(db_path_->c_str(), &st) == 0;
  }

  std::vector<SessionObservation> scan() override {
    std::vector<SessionObservation> out;
    if (!db_path_) return out;
    auto db = open_readonly_db(*db_path_);
    if (!db) return out;

    const int64_t now_ms = std::max<int64_t>(clock_.wall_ms(), 0);
    const int64_t since = now_ms - kWindowMs;
    auto stmt = SqlStatement::prepare(db->get(), message_has_role_column(db->get()) ? kRoleColumnQuery : kRoleInDataQuery);
    if (!stmt || !stmt->bind_i64(1, since)) return out;

    std::set<std::string> seen;
    while (stmt->step() == SqlStatement::Step::Row) {
      auto id = utf8_text(*stmt, 0);
      if (!id) continue;
      std::optional<std::string> directory;
      if (stmt->column_type(1) != SQLITE_NULL) {
        directory = utf8_text(*stmt, 1);
        if (!directory) continue;
      }
      if (stmt->column_type(2) != SQLITE_INTEGER) continue;
      const int64_t updated = stmt->column_i64(2);
      std::optional<std::string> role;
      if (stmt->column_type(3) != SQLITE_NULL) {
        role = utf8_text(*stmt, 3);
        if (!role) continue;
      }

      seen.insert(*id);
      std::optional<int64_t> previous;
      auto [slot, inserted] = last_updates_.try_emplace(*id, updated);
      if (!inserted) {
        previous = slot->second;
        slot->second = updated;
      }
      const bool changed = !previous || updated > *previous;

      SessionObservation obs;
      obs.tool = "opencode";
      obs.external_id = std::move(*id);
      obs.project_path = std::move(directory);
      obs.working = previous && updated > *previous;
      if (changed) {
        obs.state = SessionState::Working;
      } else if (role && is_assistant_role(*role)) {
        obs.state = SessionState::WaitingUser;
      } else {
        obs.state = SessionState::Running;
      }
      out.push_back(std::move(obs));
    }

    std::erase_if(last_updates_, [&](const auto& entry) { return !seen.count(entry.first); });
    return out;
  }

 private:
  std::optional<std::filesystem::path> db_path_;
  const Clock& clock_;
  std::map<std::string, int64_t> last_updates_;
};

std::optional<std::string> env_text(const ProbeContext& context, const std::string& name) {
  if (!context.env) return std::nullopt;
  auto value = context.env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> opencode_db_path(const ProbeContext& context) {
  if (auto explicit_path = env_text(context, "OPENCODE_DB")) return std::filesystem::path(*explicit_path);
  if (auto data_home = env_text(context, "XDG_DATA_HOME"); data_home && !data_home->empty())
    return std::filesystem::path(*data_home) / "opencode" / "opencode.db";
  if (!context.home) return std::nullopt;
  return *context.home / ".local" / "share" / "opencode" / "opencode.db";
}

std::unique_ptr<Probe> make_opencode_probe(const ProbeContext& context) {
  return std::make_unique<OpencodeProbe>(opencode_db_path(context), probe_clock(context));
}

}  // namespace vantrel
