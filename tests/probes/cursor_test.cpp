// The Cursor probe against real state databases and transcripts in a
// temporary home.
#include "probes/cursor.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "probes/workspace_path.h"
#include "support/probe_fixture.h"
#include "support/process_locale.h"

namespace vantrel {
namespace {

using testing::exec_sql;
using testing::set_mtime_secs;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Inserts or replaces one text value, bound as the editor would store it.
void put(const fs::path& path, const std::string& table, const std::string& key, const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "INSERT OR REPLACE INTO " + table + " VALUES (?1, ?2)";
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

class CursorTest : public ::testing::Test {
 protected:
  // A little ahead of the files the test writes, which must not lie in the future.
  CursorTest() : clock_((system_clock().wall_secs() + 5) * 1'000'000'000) {
    context_.home = home_.path();
    context_.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    context_.clock = &clock_;
    paths_ = cursor_paths(context_);
  }

  int64_t now_ms() const { return clock_.wall_ms(); }
  int64_t now_s() const { return clock_.wall_secs(); }

  void make_global() {
    exec_sql(*paths_.global_db,
             "CREATE TABLE ItemTable (key TEXT UNIQUE, value BLOB);"
             "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB);");
  }
  void headers(const std::string& json) { put(*paths_.global_db, "ItemTable", "composer.composerHeaders", json); }
  void record(const std::string& id, const std::string& json) {
    put(*paths_.global_db, "cursorDiskKV", "composerData:" + id, json);
  }
  // A header of `id` updated `age_s` seconds ago.
  std::string header(const std::string& id, int64_t age_s, const std::string& extra = "") {
    return R"({"composerId":")" + id + R"(","lastUpdatedAt":)" + std::to_string(now_ms() - age_s * 1000) + extra + "}";
  }
  fs::path workspace(const std::string& name) { return *paths_.workspace_storage / name; }
  void make_workspace(const std::string& name, const std::string& folder_json, size_t db_padding = 0) {
    exec_sql(workspace(name) / "state.vscdb",
             "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE, value BLOB);"
             "INSERT OR REPLACE INTO ItemTable VALUES ('padding', '" + std::string(db_padding, 'x') + "');");
    write_file(workspace(name) / "workspace.json", folder_json);
  }

  std::map<std::string, SessionObservation> scan(Probe& probe) { return testing::by_id(probe.scan()); }

  testing::TempDir home_;
  ManualClock clock_;
  ProbeContext context_;
  CursorPaths paths_;
};

TEST_F(CursorTest, PathsAndAvailability) {
  EXPECT_EQ(paths_.workspace_storage, home_.path() / "Library/Application Support/Cursor/User/workspaceStorage");
  EXPECT_EQ(paths_.global_db, home_.path() / "Library/Application Support/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(paths_.projects_dir, home_.path() / ".cursor/projects");
  auto probe = make_cursor_probe(context_);
  EXPECT_EQ(probe->name(), "cursor");
  EXPECT_FALSE(probe->available());
  write_file(*paths_.projects_dir, "not a folder");
  EXPECT_FALSE(probe->available());
  fs::remove(*paths_.projects_dir);
  fs::create_directories(*paths_.projects_dir);
  EXPECT_TRUE(probe->available());
  fs::remove(*paths_.projects_dir);
  make_global();
  EXPECT_TRUE(probe->available());

  ProbeContext homeless = context_;
  homeless.home = std::nullopt;
  auto none = make_cursor_probe(homeless);
  EXPECT_FALSE(none->available());
  EXPECT_TRUE(none->scan().empty());
}

TEST_F(CursorTest, ComposerStatesFromTheirRecords) {
  make_global();
  const std::string tricky = "x' OR '1'='1";
  headers(R"({"allComposers":[)" + header("waiting", 10) + "," + header("aborted", 10) + "," +
          header("generating", 10) + "," + header("growing", 10) + "," + header("moved", 10) + "," +
          header("plain", 10) + "," + header(tricky, 10) + "," + header("broken", 10) + "]}");
  record("waiting", R"({"fullConversationHeadersOnly":[{"type":1},{"type":2}]})");
  record("aborted", R"({"status":"aborted","fullConversationHeadersOnly":[{"type":2}]})");
  record("generating", R"({"status":"generating"})");
  record("growing", R"({"fullConversationHeadersOnly":[{"type":1}]})");
  record("moved", R"({"lastUpdatedAt":")" + std::to_string(now_ms() - 5000) + R"("})");
  record(tricky, R"({"fullConversationHeadersOnly":[{"type":"2"}]})");
  record("broken", R"({"status":"generating", not json)");

  auto probe = make_cursor_probe(context_);
  auto first = scan(*probe);
  ASSERT_EQ(first.size(), 8u);
  for (const auto& [id, obs] : first) {
    EXPECT_EQ(obs.state, SessionState::Working) << id;
    EXPECT_FALSE(obs.working) << id;
    EXPECT_EQ(obs.tool, "cursor");
  }

  put(*paths_.global_db, "cursorDiskKV", "composerData:growing",
      R"({"fullConversationHeadersOnly":[{"type":1},{"type":2}]})");
  record("moved", R"({"lastUpdatedAt":)" + std::to_string(now_ms() - 1000) + "}");
  auto second = scan(*probe);
  EXPECT_EQ(second["waiting"].state, SessionState::WaitingUser);
  EXPECT_EQ(second["aborted"].state, SessionState::Running);
  EXPECT_EQ(second["generating"].state, SessionState::Working);
  EXPECT_TRUE(second["generating"].working);
  EXPECT_EQ(second["growing"].state, SessionState::Working);
  EXPECT_TRUE(second["growing"].working);
  EXPECT_EQ(second["moved"].state, SessionState::Working);
  EXPECT_TRUE(second["moved"].working);
  EXPECT_EQ(second["plain"].state, SessionState::Running);
  EXPECT_EQ(second[tricky].state, SessionState::WaitingUser);  // bound, not spliced; "2" read as a number
  // A record that is not JSON gives its composer no data and hides no other.
  EXPECT_EQ(second["broken"].state, SessionState::Running);

  auto third = scan(*probe);
  EXPECT_EQ(third["growing"].state, SessionState::WaitingUser);
  EXPECT_EQ(third["moved"].state, SessionState::Running);
}

TEST_F(CursorTest, OnlyComposersOfTheLastFiveMinutes) {
  make_global();
  headers("[" + header("fresh", 299) + "," + header("stale", 301) + R"(,{"composerId":"timeless","lastUpdatedAt":0},)" +
          R"({"composerId":"dup","lastUpdatedAt":1},)" +
          header("dup", 20, R"(,"workspaceIdentifier":{"uri":{"fsPath":"/Users/user/shop"}})") + "," +
          header("dup", 40, R"(,"workspaceIdentifier":{"uri":{"fsPath":"/Users/user/other"}})") + "," +
          header("record-time", 900) + "]");
  record("record-time", R"({"lastUpdatedAt":)" + std::to_string(now_ms() - 30'000) + "}");
  auto probe = make_cursor_probe(context_);
  auto seen = scan(*probe);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.count("fresh"));
  EXPECT_TRUE(seen.count("record-time"));
  ASSERT_TRUE(seen.count("dup"));
  EXPECT_EQ(seen["dup"].project_path, "/Users/user/shop");

  // Times present but all too old: no workspace fallback.
  make_workspace("ws1", R"({"folder":"file:///Users/user/ws1"})");
  headers("[" + header("stale", 400) + "]");
  EXPECT_TRUE(probe->scan().empty());
}

TEST_F(CursorTest, QuietDatabasesForgetComposers) {
  make_global();
  headers("[" + header("c1", 10) + "]");
  record("c1", R"({"fullConversationHeadersOnly":[{"type":2}]})");
  auto probe = make_cursor_probe(context_);
  EXPECT_EQ(scan(*probe)["c1"].state, SessionState::Working);
  EXPECT_EQ(scan(*probe)["c1"].state, SessionState::WaitingUser);

  set_mtime_secs(*paths_.global_db, now_s() - 301);
  EXPECT_TRUE(probe->scan().empty());

  // A fresh write-ahead log is enough to look again; the composer is new again.
  write_file(paths_.global_db->string() + "-wal", "");
  auto again = scan(*probe);
  EXPECT_EQ(again["c1"].state, SessionState::Working);
  EXPECT_FALSE(again["c1"].working);
}

TEST_F(CursorTest, WorkspaceComposersWhenTheGlobalListIsEmpty) {
  make_global();
  make_workspace("ws1", R"({"folder":"file:///Users/user/ws1"})");
  put(workspace("ws1") / "state.vscdb", "ItemTable", "composer.composerData",
      "[" + header("w1", 10) + "," + header("w2", 10, R"(,"workspaceIdentifier":{"uri":{"external":"file:///Users/user/My%20App"}})") + "]");
  auto probe = make_cursor_probe(context_);
  auto seen = scan(*probe);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["w1"].project_path, "/Users/user/ws1");
  EXPECT_EQ(seen["w2"].project_path, "/Users/user/My App");
}

TEST_F(CursorTest, WorkspaceFallbackWithoutComposerTimes) {
  make_global();
  headers(R"({"allComposers":[{"composerId":"untimed"}]})");
  make_workspace("ws1", R"({"folder":"file:///Users/user/ws1"})");
  make_workspace("ws2", R"({"folders":[]})");
  auto probe = make_cursor_probe(context_);
  auto first = scan(*probe);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["ws1"].state, SessionState::Working);
  EXPECT_FALSE(first["ws1"].working);
  EXPECT_EQ(first["ws1"].project_path, "/Users/user/ws1");
  EXPECT_EQ(first["ws2"].project_path, std::nullopt);

  make_workspace("ws1", R"({"folder":"file:///Users/user/ws1"})", 20000);
  auto second = scan(*probe);
  EXPECT_EQ(second["ws1"].state, SessionState::Working);
  EXPECT_TRUE(second["ws1"].working);
  EXPECT_EQ(second["ws2"].state, SessionState::Running);
  EXPECT_FALSE(second["ws2"].working);
}

// A Cursor 0.42 workspace: its composers listed in the workspace database,
// two of them with one exchange and so no "lastUpdatedAt", one of those made
// two minutes before the test looks. The fixture's times are moved to now.
TEST_F(CursorTest, OneExchangeComposerIsDatedByItsCreation) {
  constexpr int64_t kFixtureLookedAtMs = 1731407400000;  // 2024-11-12T10:30:00Z
  ojson data = ojson::parse(testing::read_file(fs::path(VANTREL_TEST_DATA_DIR) / "cursor" / "cursor-0.42.5" /
                                               "workspace-composer-data.json"));
  for (auto& composer : data["allComposers"])
    for (const char* key : {"createdAt", "lastUpdatedAt"})
      if (composer.contains(key)) composer[key] = composer[key].get<int64_t>() - kFixtureLookedAtMs + now_ms();

  exec_sql(*paths_.global_db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);");
  make_workspace("7f1d3c0e9b2a4c58a6e4d2b0c9f8e7a6", R"({"folder":"file:///Users/dev/src/shop"})");
  put(workspace("7f1d3c0e9b2a4c58a6e4d2b0c9f8e7a6") / "state.vscdb", "ItemTable", "composer.composerData",
      data.dump());

  auto probe = make_cursor_probe(context_);
  const std::string fresh = "8e4c6b2d-1f7a-4a93-b5e8-0d2f9c6a3b71";
  auto first = scan(*probe);
  ASSERT_EQ(first.size(), 1u);  // the others are older than five minutes
  ASSERT_TRUE(first.count(fresh));
  EXPECT_EQ(first[fresh].state, SessionState::Working);
  EXPECT_FALSE(first[fresh].working);
  EXPECT_EQ(first[fresh].project_path, "/Users/dev/src/shop");
  auto second = scan(*probe);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[fresh].state, SessionState::Running);
}

TEST(CursorComposerHeaders, ReadsTimesAndProjects) {
  TempDir dir;
  const fs::path storage = dir.path() / "workspaceStorage";
  write_file(storage / "abc" / "workspace.json", R"({"folder":"file:///Users/user/abc"})");
  write_file(dir.path() / "workspace.json", R"({"folder":"file:///somewhere/else"})");
  const ojson value = ojson::parse(R"({"allComposers":[
    {"composerId":"neg","lastUpdatedAt":-5},
    {"composerId":"frac","lastUpdatedAt":12.9},
    {"composerId":"huge","lastUpdatedAt":1e30},
    {"composerId":"text","lastUpdatedAt":"123"},
    {"composerId":7},
    "not an object",
    {"composerId":"fs","workspaceIdentifier":{"uri":{"fsPath":"C:\\work","external":"file:///ignored"}}},
    {"composerId":"id","workspaceIdentifier":{"id":"abc"}},
    {"composerId":"up","workspaceIdentifier":{"id":".."}},
    {"composerId":"abs","workspaceIdentifier":{"id":")" + dir.path().string() + R"("}},
    {"composerId":"rel","workspaceIdentifier":{"id":"../abc"}},
    {"composerId":"empty","workspaceIdentifier":{"id":""}},
    {"composerId":"created","createdAt":1731407280000},
    {"composerId":"both","createdAt":5,"lastUpdatedAt":9},
    {"composerId":"untimed","createdAt":"5"}
  ]})");
  const auto headers = cursor_composer_headers(value, storage);
  ASSERT_EQ(headers.size(), 13u);
  EXPECT_EQ(headers[0].last_updated_at, 0u);
  EXPECT_EQ(headers[1].last_updated_at, 12u);
  EXPECT_EQ(headers[2].last_updated_at, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(headers[3].last_updated_at, 0u);
  EXPECT_EQ(headers[4].project_path, "C:\\work");
  EXPECT_EQ(headers[5].project_path, "/Users/user/abc");
  for (size_t i = 6; i < 10; ++i) EXPECT_EQ(headers[i].project_path, std::nullopt) << headers[i].composer_id;
  EXPECT_EQ(cursor_composer_headers(value, std::nullopt)[5].project_path, std::nullopt);
  EXPECT_EQ(headers[10].last_updated_at, 1731407280000u);
  EXPECT_EQ(headers[11].last_updated_at, 9u);
  EXPECT_EQ(headers[12].last_updated_at, 0u);

  const ojson bare = ojson::parse(R"([{"composerId":"a"}])");
  EXPECT_EQ(cursor_composer_headers(bare, storage).size(), 1u);
  EXPECT_TRUE(cursor_composer_headers(ojson::parse(R"({"allComposers":{}})"), storage).empty());
}

int count_statement(unsigned, void* context, void*, void* sql) {
  auto* statements = static_cast<std::vector<std::string>*>(context);
  statements->emplace_back(static_cast<const char*>(sql));
  return 0;
}

TEST(CursorComposerData, FetchesFourHundredIdsPerStatement) {
  TempDir dir;
  const fs::path path = dir.path() / "state.vscdb";
  exec_sql(path, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB)");
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) {
    ids.push_back("c" + std::to_string(i));
    if (i % 50 == 0) put(path, "cursorDiskKV", "composerData:" + ids.back(), R"({"status":"generating"})");
  }
  put(path, "cursorDiskKV", "composerData:c1",
      R"({"lastUpdatedAt":-3.5,"status":null,"fullConversationHeadersOnly":[{"type":1.9},{"type":-2}]})");
  put(path, "cursorDiskKV", "composerData:c2", R"({"lastUpdatedAt":"12.5","fullConversationHeadersOnly":[{"type":"x"}]})");
  put(path, "cursorDiskKV", "composerData:c3", R"({"status":5})");
  put(path, "cursorDiskKV", "composerData:c4", R"([not json)");
  // One exchange so far: no "lastUpdatedAt" yet, dated by "createdAt".
  put(path, "cursorDiskKV", "composerData:c5",
      R"({"createdAt":1731407280000,"fullConversationHeadersOnly":[{"bubbleId":"b1","type":1},{"bubbleId":"b2","type":2}]})");
  put(path, "cursorDiskKV", "composerData:c6", R"({"createdAt":5,"lastUpdatedAt":9})");
  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  std::vector<std::string> statements;
  sqlite3_trace_v2(db->get(), SQLITE_TRACE_STMT, &count_statement, &statements);

  const auto data = cursor_composer_data(db->get(), ids);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(std::count(statements[0].begin(), statements[0].end(), '?'), 400);
  EXPECT_EQ(std::count(statements[1].begin(), statements[1].end(), '?'), 50);
  EXPECT_EQ(data.size(), 13u);  // every 50th, c1, c2, c5, c6; c3's status is no text, c4 no JSON
  EXPECT_EQ(data.at("c400").status, "generating");
  EXPECT_EQ(data.at("c1").last_updated_at, 0u);
  EXPECT_EQ(data.at("c1").status, std::nullopt);
  EXPECT_EQ(data.at("c1").entry_count, 2u);
  EXPECT_EQ(data.at("c1").last_entry_type, -2);
  EXPECT_EQ(data.at("c2").last_updated_at, 12u);
  EXPECT_EQ(data.at("c2").last_entry_type, std::nullopt);
  EXPECT_FALSE(data.count("c3"));
  EXPECT_FALSE(data.count("c4"));
  EXPECT_EQ(data.at("c5").last_updated_at, 1731407280000u);
  EXPECT_EQ(data.at("c5").last_entry_type, 2);
  EXPECT_EQ(data.at("c6").last_updated_at, 9u);

  exec_sql(dir.path() / "empty.db", "CREATE TABLE other (x)");
  auto empty = open_readonly_db(dir.path() / "empty.db");
  EXPECT_TRUE(cursor_composer_data(empty->get(), ids).empty());
}

// A time written as text reads as strtod reads it: past the range of a
// double it is the largest time (as the number 1e30 is) or zero.
TEST(CursorComposerData, ReadsTextTimesAsDecimalNumbers) {
  TempDir dir;
  const fs::path path = dir.path() / "state.vscdb";
  exec_sql(path, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB)");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    std::string text;
    std::optional<uint64_t> time;
  } cases[] = {
      {"12.5", 12u},
      {"+12", 12u},
      {"1e400", max},
      {"+1E+400", max},
      {"1e99999999999999999999", max},
      {"1" + std::string(400, '0') + "e-10", max},
      {"-1e400", 0u},
      {"1e-400", 0u},
      {"-1e-400", 0u},
      {"1000e-330", 0u},
      {"0." + std::string(400, '0') + "1e10", 0u},
      {"0x10", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+-12", std::nullopt},
      {"", std::nullopt},
  };

  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back("t" + std::to_string(ids.size()));
    put(path, "cursorDiskKV", "composerData:" + ids.back(), ojson{{"lastUpdatedAt", c.text}}.dump());
  }
  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  const auto data = cursor_composer_data(db->get(), ids);
  ASSERT_EQ(data.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(data.at(ids[i]).last_updated_at, cases[i].time) << cases[i].text;
}

// The desktop program runs under the user's locale; a time written as text
// is read with a decimal point all the same (strtod would stop at it in de_DE).
TEST(CursorComposerData, ReadsTextTimesWhateverTheProcessLocale) {
  TempDir dir;
  const fs::path path = dir.path() / "state.vscdb";
  exec_sql(path, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB)");
  put(path, "cursorDiskKV", "composerData:c2", R"({"lastUpdatedAt":"1700000000000.5"})");
  put(path, "cursorDiskKV", "composerData:c3", R"({"lastUpdatedAt":"+12"})");
  testing::ProcessLocale locale("de_DE.UTF-8");
  if (!locale.active()) GTEST_SKIP() << "de_DE.UTF-8 can't be made here: " << locale.why_not();
  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  const auto data = cursor_composer_data(db->get(), {"c2", "c3"});
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data.at("c2").last_updated_at, 1'700'000'000'000u);
  EXPECT_EQ(data.at("c3").last_updated_at, 12u);
}

// A folder under /tmp without dashes, so its name can be encoded with them.
class DashFreeDir {
 public:
  DashFreeDir() {
    std::string pattern = "/tmp/vcursorXXXXXX";
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~DashFreeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CursorTranscriptProject, DecodesTheFolderThreeLevelsUp) {
  DashFreeDir real;
  ASSERT_FALSE(real.path().empty());
  fs::create_directories(real.path() / "shop");
  std::string encoded = (real.path() / "shop").string().substr(1);
  std::replace(encoded.begin(), encoded.end(), '/', '-');

  EXPECT_EQ(cursor_transcript_project(fs::path("/p") / encoded / "a" / "b" / "t.jsonl"), (real.path() / "shop").string());
  EXPECT_EQ(cursor_transcript_project(fs::path("/p") / encoded / "a" / "t.jsonl"), std::nullopt);
  EXPECT_EQ(cursor_transcript_project(fs::path("/p") / "Users-nobody-nothing" / "a" / "b" / "t.jsonl"), std::nullopt);
  EXPECT_EQ(cursor_transcript_project(fs::path("c-work/a/b/t.jsonl")), std::nullopt);
  EXPECT_EQ(cursor_transcript_project(fs::path("/a/t.jsonl")), std::nullopt);
}

TEST_F(CursorTest, TranscriptsReportedUntilTheyStandStill) {
  DashFreeDir real;
  ASSERT_FALSE(real.path().empty());
  std::string encoded = real.path().string().substr(1);
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  const fs::path transcript = *paths_.projects_dir / encoded / "agent-transcripts" / "s1" / "s1.jsonl";
  write_file(transcript, "{\"role\":\"user\"}\n{\"role\":\"assistant\",\"text\":\"done\"}\n");

  auto probe = make_cursor_probe(context_);
  ASSERT_TRUE(probe->available());
  auto first = probe->scan();  // no recent databases: transcripts only
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].state, SessionState::Working);
  EXPECT_FALSE(first[0].working);
  EXPECT_EQ(first[0].project_path, real.path().string());
  EXPECT_EQ(first[0].tool, "cursor");

  for (int pass = 0; pass < 2; ++pass) {
    auto still = probe->scan();
    ASSERT_EQ(still.size(), 1u) << pass;
    EXPECT_EQ(still[0].state, SessionState::WaitingUser) << pass;
  }
  EXPECT_TRUE(probe->scan().empty());

  std::ofstream(transcript, std::ios::app) << "{\"role\":\"user\"}\n";
  auto grown = probe->scan();
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(grown[0].state, SessionState::Working);
  EXPECT_TRUE(grown[0].working);
}

}  // namespace
}  // namespace vantrel
