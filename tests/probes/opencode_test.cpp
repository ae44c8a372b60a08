// The OpenCode probe against real databases in both of OpenCode's schemas.
#include "probes/opencode.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/probe_fixture.h"

namespace vantrel {
namespace {

using testing::by_id;
using testing::exec_sql;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr int64_t kNowMs = 1'772'443'800'250;  // 2026-03-02 09:30:00.250 UTC
constexpr int64_t kSince = kNowMs - 600'000;

std::string num(int64_t v) { return std::to_string(v); }

ProbeContext context_for(const fs::path& db, const ManualClock& clock) {
  ProbeContext context;
  context.home = db.parent_path();
  const std::string value = db.string();
  context.env = [value](const std::string& name) -> std::optional<std::string> {
    if (name == "OPENCODE_DB") return value;
    return std::nullopt;
  };
  context.clock = &clock;
  return context;
}

// Sessions shared by both schemas: who spoke last differs per session.
void add_sessions(const fs::path& db) {
  exec_sql(db,
           "CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER, time_created INTEGER, "
           "time_archived INTEGER);"
           "INSERT INTO session VALUES ('asst', '/home/dev/shop', " + num(kNowMs - 1000) + ", 1, NULL);"
           "INSERT INTO session VALUES ('user', NULL, " + num(kNowMs - 1000) + ", 1, 0);"
           "INSERT INTO session VALUES ('silent', '/home/dev/x', " + num(kNowMs - 1000) + ", 1, NULL);"
           "INSERT INTO session VALUES ('edge', NULL, " + num(kSince) + ", 1, NULL);"
           "INSERT INTO session VALUES ('too-old', NULL, " + num(kSince - 1) + ", 1, NULL);"
           "INSERT INTO session VALUES ('created-only', NULL, NULL, " + num(kNowMs - 5) + ", NULL);"
           "INSERT INTO session VALUES ('archived', NULL, " + num(kNowMs) + ", 1, " + num(kNowMs - 10) + ");"
           "INSERT INTO session VALUES (X'07', NULL, " + num(kNowMs) + ", 1, NULL);");
}

void role_column_schema(const fs::path& db) {
  add_sessions(db);
  exec_sql(db,
           "CREATE TABLE message (session_id TEXT, role TEXT, time_created INTEGER);"
           "INSERT INTO message VALUES ('asst', 'user', 1), ('asst', 'assistant', 2);"
           "INSERT INTO message VALUES ('user', 'assistant', 1), ('user', 'user', 2);");
}

// OpenCode's current layout: no role column, the role inside the JSON data.
void role_in_data_schema(const fs::path& db) {
  add_sessions(db);
  exec_sql(db,
           "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, time_updated INTEGER, data TEXT);"
           "INSERT INTO message VALUES ('m1', 'asst', 1, 1, '{\"role\":\"user\"}');"
           "INSERT INTO message VALUES ('m2', 'asst', 2, 2, '{\"role\":\"assistant\",\"time\":{}}');"
           "INSERT INTO message VALUES ('m3', 'user', 1, 1, '{\"role\":\"assistant\"}');"
           "INSERT INTO message VALUES ('m4', 'user', 2, 2, '{\"role\":\"user\"}');"
           "INSERT INTO message VALUES ('m5', 'edge', 2, 2, 'not json {');");
}

class OpencodeSchemas : public ::testing::TestWithParam<void (*)(const fs::path&)> {};

TEST_P(OpencodeSchemas, StatesFollowUpdatesAndTheLastSpeaker) {
  TempDir dir;
  const fs::path db = dir.path() / "opencode.db";
  GetParam()(db);
  ManualClock clock(kNowMs * 1'000'000);
  auto probe = make_opencode_probe(context_for(db, clock));
  EXPECT_EQ(probe->name(), "opencode");
  ASSERT_TRUE(probe->available());

  auto first = by_id(probe->scan());
  ASSERT_EQ(first.size(), 5u);  // asst, user, silent, edge, created-only
  for (const auto& [id, obs] : first) {
    EXPECT_EQ(obs.state, SessionState::Working) << id;
    EXPECT_FALSE(obs.working) << id;
    EXPECT_EQ(obs.tool, "opencode");
    EXPECT_EQ(obs.source, "probe");
  }
  EXPECT_EQ(first["asst"].project_path, "/home/dev/shop");
  EXPECT_EQ(first["user"].project_path, std::nullopt);
  EXPECT_TRUE(first.count("edge") && first.count("created-only"));

  auto second = by_id(probe->scan());
  EXPECT_EQ(second["asst"].state, SessionState::WaitingUser);
  EXPECT_EQ(second["user"].state, SessionState::Running);
  EXPECT_EQ(second["silent"].state, SessionState::Running);
  EXPECT_EQ(second["edge"].state, SessionState::Running);  // unreadable message data: no role

  exec_sql(db, "UPDATE session SET time_updated = time_updated + 1 WHERE id = 'user';"
               "UPDATE session SET time_updated = time_updated - 1 WHERE id = 'asst';");
  auto third = by_id(probe->scan());
  EXPECT_EQ(third["user"].state, SessionState::Working);
  EXPECT_TRUE(third["user"].working);
  EXPECT_EQ(third["asst"].state, SessionState::WaitingUser);  // went back: unchanged
  EXPECT_FALSE(third["asst"].working);

  // Leaving the window forgets a session; coming back makes it new.
  clock.set_wall_ns((kNowMs + 1) * 1'000'000);
  auto fourth = by_id(probe->scan());
  EXPECT_FALSE(fourth.count("edge"));
  clock.set_wall_ns(kNowMs * 1'000'000);
  auto fifth = by_id(probe->scan());
  EXPECT_EQ(fifth["edge"].state, SessionState::Working);
  EXPECT_FALSE(fifth["edge"].working);
  EXPECT_EQ(fifth["asst"].state, SessionState::WaitingUser);
}

INSTANTIATE_TEST_SUITE_P(BothSchemas, OpencodeSchemas, ::testing::Values(&role_column_schema, &role_in_data_schema));

TEST(OpencodeProbe, AnUnreadableDatabaseKeepsWhatWasLearned) {
  TempDir dir;
  const fs::path db = dir.path() / "opencode.db";
  role_column_schema(db);
  ManualClock clock(kNowMs * 1'000'000);
  auto probe = make_opencode_probe(context_for(db, clock));
  EXPECT_EQ(probe->scan().size(), 5u);

  fs::rename(db, dir.path() / "away.db");
  EXPECT_FALSE(probe->available());
  EXPECT_TRUE(probe->scan().empty());
  fs::rename(dir.path() / "away.db", db);
  EXPECT_EQ(by_id(probe->scan())["asst"].state, SessionState::WaitingUser);

  const fs::path bare = dir.path() / "bare.db";
  exec_sql(bare, "CREATE TABLE other (x)");
  EXPECT_TRUE(make_opencode_probe(context_for(bare, clock))->scan().empty());
}

TEST(OpencodeDbPath, EnvironmentThenDataHomeThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {{{"OPENCODE_DB", "/x/o.db"}, {"XDG_DATA_HOME", "/data"}}, fs::path("/h"), fs::path("/x/o.db")},
      {{{"OPENCODE_DB", ""}}, fs::path("/h"), fs::path("")},
      {{{"OPENCODE_DB", "/x\xff.db"}, {"XDG_DATA_HOME", "/data"}}, fs::path("/h"), fs::path("/data/opencode/opencode.db")},
      {{{"XDG_DATA_HOME", "/data"}}, fs::path("/h"), fs::path("/data/opencode/opencode.db")},
      {{{"XDG_DATA_HOME", ""}}, fs::path("/h"), fs::path("/h/.local/share/opencode/opencode.db")},
      {{}, fs::path("/h"), fs::path("/h/.local/share/opencode/opencode.db")},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ProbeContext context;
    context.home = c.home;
    context.env = [env = c.env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(opencode_db_path(context), c.expected);
  }
  ProbeContext no_home;
  no_home.home = std::nullopt;
  no_home.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto probe = make_opencode_probe(no_home);
  EXPECT_FALSE(probe->available());
  EXPECT_TRUE(probe->scan().empty());
}

}  // namespace
}  // namespace vantrel
