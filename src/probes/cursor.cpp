#include "probes/cursor.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/ascii.h"
#include "core/utf8.h"
#include "probes/jsonl_watch.h"
#include "probes/transcript_search.h"
#include "probes/workspace_path.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kIdsPerStatement = 400;
constexpr uint32_t kTranscriptSearchDepth = 3;
constexpr int64_t kComposerWindowMs = 300'000;
constexpr std::string_view kDataKeyPrefix = "composerData:";

// Malformed records are filtered out in the database: json_extract would
// otherwise fail the statement and hide the whole group of 400. A record
// without "lastUpdatedAt" (one exchange so far) is dated by "createdAt".
constexpr const char* kComposerDataSelect =
    "SELECT key, coalesce(json_extract(CAST(value AS TEXT), '$.lastUpdatedAt'), "
    "json_extract(CAST(value AS TEXT), '$.createdAt')), "
    "json_extract(CAST(value AS TEXT), '$.status'), "
    "json_array_length(CAST(value AS TEXT), '$.fullConversationHeadersOnly'), "
    "json_extract(CAST(value AS TEXT), '$.fullConversationHeadersOnly[#-1].type') "
    "FROM cursorDiskKV WHERE json_valid(CAST(value AS TEXT)) AND key IN (";

uint64_t u64_from_double(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);  // truncates toward zero
}

int64_t i64_from_double(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Whether a decimal too far out of range to hold is too large rather than too
// small: where its first significant digit stands, moved by its exponent.
bool overflows(std::string_view number) {
  const size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc() ||
        exponent > 1'000'000'000)
      exponent = 1'000'000'000;
    if (negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1) : -static_cast<int64_t>(first - point);
  return exponent + lead > 0;
}

// A whole text holding a decimal number, as strtod reads one: out of range,
// it is infinite or zero. from_chars, unlike strtod, reads "1.5" whatever the
// process locale (in de_DE strtod stops at the point); it takes no leading
// "+", no leading space and no hexadecimal.
std::optional<double> parse_decimal(const std::string& text) {
  std::string_view number(text);
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number.front() == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (end != number.data() + number.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const bool negative = number.front() == '-';
    if (!overflows(number)) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (error != std::errc()) return std::nullopt;
  return v;
}

// An optionally signed decimal integer in range.
std::optional<int64_t> parse_integer(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (!ascii_is_digit(text[j])) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<uint64_t> read_last_updated(const SqlStatement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_INTEGER: {
      const int64_t v = stmt.column_i64(column);
      return v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    case SQLITE_FLOAT: return u64_from_double(stmt.column_double(column));
    case SQLITE_TEXT: {
      const auto v = parse_decimal(stmt.column_bytes(column));
      if (!v) return std::nullopt;
      return u64_from_double(*v);
    }
    default: return std::nullopt;
  }
}

std::optional<int64_t> read_entry_type(const SqlStatement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_INTEGER: return stmt.column_i64(column);
    case SQLITE_FLOAT: return i64_from_double(stmt.column_double(column));
    case SQLITE_TEXT: return parse_integer(stmt.column_bytes(column));
    default: return std::nullopt;
  }
}

void read_composer_group(sqlite3* db, const std::vector<std::string>& ids, size_t begin, size_t end,
                         std::map<std::string, ComposerData>& out) {
  std::string sql = kComposerDataSelect;
  for (size_t i = begin; i < end; ++i) sql += (i == begin) ? "?" : ",?";
  sql += ")";
  auto stmt = SqlStatement::prepare(db, sql);
  if (!stmt) return;
  for (size_t i = begin; i < end; ++i) {
    if (!stmt->bind_text(static_cast<int>(i - begin + 1), std::string(kDataKeyPrefix) + ids[i])) return;
  }
  while (stmt->step() == SqlStatement::Step::Row) {
    if (stmt->column_type(0) != SQLITE_TEXT) continue;
    const std::string key = stmt->column_bytes(0);
    if (!is_valid_utf8(key) || key.compare(0, kDataKeyPrefix.size(), kDataKeyPrefix) != 0) continue;

    ComposerData data;
    data.last_updated_at = read_last_updated(*stmt, 1);
    const int status_type = stmt->column_type(2);
    if (status_type == SQLITE_TEXT) {
      std::string status = stmt->column_bytes(2);
      if (!is_valid_utf8(status)) continue;
      data.status = std::move(status);
    } else if (status_type != SQLITE_NULL) {
      continue;
    }
    const int count_type = stmt->column_type(3);
    if (count_type == SQLITE_INTEGER) {
      const int64_t n = stmt->column_i64(3);
      data.entry_count = n < 0 ? 0 : static_cast<uint64_t>(n);
    } else if (count_type != SQLITE_NULL) {
      continue;
    }
    data.last_entry_type = read_entry_type(*stmt, 4);
    out[key.substr(kDataKeyPrefix.size())] = std::move(data);
  }
}

uint64_t header_time(const ojson& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  if (value.is_number_float()) return u64_from_double(value.get<double>());
  return 0;
}

const ojson* member(const ojson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const ojson& value, const char* key) {
  const ojson* m = member(value, key);
  return (m != nullptr && m->is_string()) ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> header_project(const ojson& composer, const std::optional<fs::path>& workspace_storage) {
  const ojson* identifier = member(composer, "workspaceIdentifier");
  if (identifier == nullptr) return std::nullopt;
  if (const ojson* uri = member(*identifier, "uri")) {
    if (const std::string* fs_path = string_member(*uri, "fsPath")) return *fs_path;
    if (const std::string* external = string_member(*uri, "external")) return file_uri_to_path(*external);
  }
  const std::string* id = string_member(*identifier, "id");
  // The id names a folder below workspaceStorage; anything that could lead
  // elsewhere on disk is not followed.
  if (id != nullptr && workspace_storage && is_plain_component(*id)) return workspace_folder(*workspace_storage / *id);
  return std::nullopt;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SessionObservation cursor_observation(std::string id, std::optional<std::string> project, bool working,
                                      SessionState state) {
  SessionObservation obs;
  obs.tool = "cursor";
  obs.external_id = std::move(id);
  obs.project_path = std::move(project);
  obs.working = working;
  obs.state = state;
  return obs;
}

const ComposerData kNoData{};

struct ComposerState {
  uint64_t last_updated_at = 0;
  uint64_t entry_count = 0;
};

class CursorProbe final : public Probe {
 public:
  CursorProbe(CursorPaths paths, const Clock& clock) : paths_(std::move(paths)), clock_(clock) {}

  std::string name() const override { return "cursor"; }

  bool available() override {
    struct stat st {};
    if (paths_.workspace_storage && ::stat(paths_.workspace_storage->c_str(), &st) == 0) return true;
    if (paths_.global_db && ::stat(paths_.global_db->c_str(), &st) == 0) return true;
    return paths_.projects_dir && is_folder(*paths_.projects_dir);
  }

  std::vector<SessionObservation> scan() override {
    std::vector<SessionObservation> out = scan_cursor_composers();
    auto transcripts = scan_transcripts();
    out.insert(out.end(), std::make_move_iterator(transcripts.begin()), std::make_move_iterator(transcripts.end()));
    return out;
  }

 private:
  std::vector<SessionObservation> scan_cursor_composers() {
    std::vector<SessionObservation> out;
    std::vector<WorkspaceDb> workspaces;
    if (paths_.workspace_storage) workspaces = recent_workspace_dbs(*paths_.workspace_storage, clock_);

    if (workspaces.empty()) {
      const bool global_recent =
          paths_.global_db && (recently_modified(*paths_.global_db, clock_) ||
                               recently_modified(fs::path(paths_.global_db->native() + "-wal"), clock_));
      if (!global_recent) {
        composer_states_.clear();
        return out;
      }
    }

    SqliteDb global;
    if (paths_.global_db) {
      if (auto db = open_readonly_db(*paths_.global_db)) global = std::move(*db);
    }
    std::vector<ComposerHeader> headers;
    if (global) {
      if (auto value = read_item_table_value(global.get(), "composer.composerHeaders"))
        headers = cursor_composer_headers(*value, paths_.workspace_storage);
    }
    if (headers.empty() && paths_.workspace_storage) {
      for (const auto& ws : workspaces) {
        auto db = open_readonly_db(ws.folder / "state.vscdb");
        if (!db) continue;
        auto value = read_item_table_value(db->get(), "composer.composerData");
        if (!value) continue;
        const auto folder = workspace_folder(ws.folder);
        for (auto& header : cursor_composer_headers(*value, paths_.workspace_storage)) {
          if (!header.project_path) header.project_path = folder;
          headers.push_back(std::move(header));
        }
      }
    }

    // One header per composer: the latest time, the first project path.
    std::vector<ComposerHeader> merged;
    std::unordered_map<std::string, size_t> index;
    for (auto& header : headers) {
      auto [it, inserted] = index.try_emplace(header.composer_id, merged.size());
      if (inserted) {
        merged.push_back(std::move(header));
        continue;
      }
      ComposerHeader& base = merged[it->second];
      base.last_updated_at = std::max(base.last_updated_at, header.last_updated_at);
      if (!base.project_path) base.project_path = std::move(header.project_path);
    }
    bool has_times = false;
    for (const auto& header : merged) has_times = has_times || header.last_updated_at != 0;

    const int64_t now_ms = clock_.wall_ms();
    const uint64_t cutoff = now_ms > kComposerWindowMs ? static_cast<uint64_t>(now_ms - kComposerWindowMs) : 0;

    std::map<std::string, ComposerData> data;
    if (global) {
      std::vector<std::string> ids;
      ids.reserve(merged.size());
      for (const auto& header : merged) ids.push_back(header.composer_id);
      data = cursor_composer_data(global.get(), ids);
    }

    std::set<std::string> seen;
    for (auto& header : merged) {
      const auto found = data.find(header.composer_id);
      const ComposerData& record = found == data.end() ? kNoData : found->second;
      uint64_t updated = header.last_updated_at;
      if (record.last_updated_at) updated = std::max(updated, *record.last_updated_at);
      if (updated == 0 || updated < cutoff) continue;

      seen.insert(header.composer_id);
      const uint64_t entry_count = record.entry_count;
      const std::optional<std::string>& status = record.status;
      const bool waits_on_user = record.last_entry_type == 2 && status != "aborted";
      const auto known = composer_states_.find(header.composer_id);
      const ComposerState* previous = known == composer_states_.end() ? nullptr : &known->second;

      SessionState state = SessionState::Running;
      bool working = false;
      if (status == "generating" || status == "applying") {
        state = SessionState::Working;
        working = previous != nullptr;
      } else if (previous == nullptr) {
        state = SessionState::Working;
      } else if (updated > previous->last_updated_at || entry_count > previous->entry_count) {
        state = SessionState::Working;
        working = true;
      } else if (waits_on_user) {
        state = SessionState::WaitingUser;
      }
      composer_states_[header.composer_id] = ComposerState{updated, entry_count};
      out.push_back(cursor_observation(header.composer_id, header.project_path, working, state));
    }
    std::erase_if(composer_states_, [&](const auto& entry) { return !seen.count(entry.first); });

    global.reset();
    if (!out.empty() || has_times) return out;
    return workspace_fallback(workspaces);
  }

  std::vector<SessionObservation> workspace_fallback(const std::vector<WorkspaceDb>& workspaces) {
    std::vector<SessionObservation> out;
    for (const auto& ws : workspaces) {
      SessionObservation obs = cursor_observation(ws.name, workspace_folder(ws.folder), false, SessionState::Working);
      workspace_sizes_.observe(ws.name, ws.db_size, obs);
      out.push_back(std::move(obs));
    }
    workspace_sizes_.end_pass();
    return out;
  }

  std::vector<SessionObservation> scan_transcripts() {
    if (!paths_.projects_dir) return {};
    const fs::path root = *paths_.projects_dir;
    const auto folders = transcript_folders_.cached_folders(
        clock_, [&] { return find_transcript_dirs(root, kTranscriptSearchDepth, clock_); });
    const auto hits = dedupe_by_key(walk_transcript_folders(folders, 0, clock_));

    const LineReader read_role = [](const nlohmann::json& line) {
      LineReading reading;
      if (line.is_object()) {
        const auto it = line.find("role");
        if (it != line.end() && it->is_string()) reading.role = it->get<std::string>();
      }
      return reading;
    };
    const AssistantRoleTest is_assistant = [](const std::string& role) { return role == "assistant"; };
    auto out = tail_transcripts(transcript_cursors_, hits, "cursor", read_role, is_assistant);

    std::unordered_map<std::string, const fs::path*> path_of;
    for (const auto& hit : hits) path_of.emplace(hit.id, &hit.path);
    for (auto& obs : out) {
      const auto it = path_of.find(obs.external_id);
      if (it != path_of.end()) obs.project_path = cursor_transcript_project(*it->second);
    }
    return out;
  }

  CursorPaths paths_;
  const Clock& clock_;
  std::map<std::string, ComposerState> composer_states_;
  SizeWatch workspace_sizes_;
  CursorMap transcript_cursors_;
  FolderCache transcript_folders_;
};

}  // namespace

CursorPaths cursor_paths(const ProbeContext& context) {
  CursorPaths paths;
  if (const auto user = cursor_user_dir(context.home)) {
    paths.workspace_storage = *user / "workspaceStorage";
    paths.global_db = *user / "globalStorage" / "state.vscdb";
  }
  if (context.home) paths.projects_dir = *context.home / ".cursor" / "projects";
  return paths;
}

std::unique_ptr<Probe> make_cursor_probe(const ProbeContext& context) {
  return std::make_unique<CursorProbe>(cursor_paths(context), probe_clock(context));
}

std::vector<ComposerHeader> cursor_composer_headers(const ojson& value, const std::optional<fs::path>& workspace_storage) {
  const ojson* list = nullptr;
  if (const ojson* all = member(value, "allComposers"); all != nullptr && all->is_array()) {
    list = all;
  } else if (value.is_array()) {
    list = &value;
  }
  std::vector<ComposerHeader> headers;
  if (list == nullptr) return headers;
  for (const auto& composer : *list) {
    const std::string* id = string_member(composer, "composerId");
    if (id == nullptr) continue;
    ComposerHeader header;
    header.composer_id = *id;
    // Cursor writes "lastUpdatedAt" only from a composer's second exchange:
    // until then its creation is its last update.
    const ojson* time = member(composer, "lastUpdatedAt");
    if (time == nullptr || !time->is_number()) time = member(composer, "createdAt");
    if (time != nullptr) header.last_updated_at = header_time(*time);
    header.project_path = header_project(composer, workspace_storage);
    headers.push_back(std::move(header));
  }
  return headers;
}

std::map<std::string, ComposerData> cursor_composer_data(sqlite3* db, const std::vector<std::string>& ids) {
  std::map<std::string, ComposerData> out;
  for (size_t begin = 0; begin < ids.size(); begin += kIdsPerStatement)
    read_composer_group(db, ids, begin, std::min(ids.size(), begin + kIdsPerStatement), out);
  return out;
}

std::optional<std::string> cursor_transcript_project(const fs::path& transcript) {
  const fs::path folder = transcript.parent_path().parent_path().parent_path();
  const std::string raw = folder.filename().native();
  if (!is_plain_component(raw)) return std::nullopt;
  const std::string name = make_valid_utf8(raw);

  std::string unix_path = "/" + name;
  std::replace(unix_path.begin(), unix_path.end(), '-', '/');
  if (is_folder(unix_path)) return unix_path;

  const auto dash = name.find('-');
  if (dash == 1 && ascii_is_alpha(name[0])) {
    std::string drive_path(1, ascii_upper(name[0]));
    drive_path += ":\\";
    std::string rest = name.substr(2);
    std::replace(rest.begin(), rest.end(), '-', '\\');
    drive_path += rest;
    if (is_folder(drive_path)) return drive_path;
  }
  return std::nullopt;
}

}  // namespace vantrel
