// Editor state databases: read-only SQLite access, workspace listing and URIs.
#include "probes/workspace_path.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/probe_fixture.h"

namespace vantrel {
namespace {

using testing::set_mtime_secs;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'772'443'800;  // 2026-03-02 09:30:00 UTC

// A writable connection of the test's own, standing in for the editor.
struct Writer {
  sqlite3* db = nullptr;
  explicit Writer(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Writer() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
};

void make_item_table(const fs::path& path) {
  Writer w(path);
  w.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
}

void put_text(const fs::path& path, const std::string& key, const std::string& value) {
  Writer w(path);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(w.db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
}

TEST(FileUriToPath, DecodesAsEditorsWriteThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///Users/user/My%20Project", "/Users/user/My Project"},
      {"file:///c%3A/work", "c:/work"},
      {"file://file:///x", "/x"},
      {"file://", ""},
      {"file://file://", ""},
      {"/plain/path", "/plain/path"},
      {"https://host/a%20b", "https://host/a b"},
      {"a%zz", "a%zz"},
      {"a%4", "a%4"},
      {"a%", "a%"},
      {"%41", "A"},
      {"%ff", "\xEF\xBF\xBD"},
      {"/c:", "c:"},
      {"/ab:", "/ab:"},
      {"file:///%2e%2E/x", "/../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_uri_to_path(in), out) << in;
}

TEST(WorkspaceFolder, ReadsOnlyAStringFolder) {
  TempDir dir;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"folder":"file:///Users/user/shop"})", "/Users/user/shop"},
      {R"({"folder":"file:///Users/user/My%20Shop","extra":1})", "/Users/user/My Shop"},
      {R"({"folder":42})", std::nullopt},
      {R"({"workspace":"file:///Users/user/all.code-workspace"})", std::nullopt},
      {R"(["folder"])", std::nullopt},
      {R"({"folder":"file:///x"} trailing)", std::nullopt},
      {"{\"folder\":\"/x\xff\"}", std::nullopt},
  };
  int n = 0;
  for (const auto& [content, expected] : cases) {
    const fs::path ws = dir.path() / std::to_string(n++);
    write_file(ws / "workspace.json", content);
    EXPECT_EQ(workspace_folder(ws), expected) << content;
  }
  EXPECT_EQ(workspace_folder(dir.path() / "missing"), std::nullopt);
}

// Runs `read` and, should it still wait on the FIFO after two seconds,
// releases it by opening the other end, so a fault fails instead of hanging.
template <class F>
auto read_beside_fifo(const fs::path& fifo, F read) {
  auto pending = std::async(std::launch::async, read);
  if (pending.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return pending.get();
}

TEST(WorkspaceFolder, AFifoOrAnOversizedFileIsNoFolder) {
  TempDir dir;
  const fs::path fifo_ws = dir.path() / "fifo";
  fs::create_directories(fifo_ws);
  ASSERT_EQ(::mkfifo((fifo_ws / "workspace.json").c_str(), 0600), 0);
  EXPECT_EQ(read_beside_fifo(fifo_ws / "workspace.json", [&] { return workspace_folder(fifo_ws); }), std::nullopt);

  const fs::path big_ws = dir.path() / "big";
  write_file(big_ws / "workspace.json", R"({"folder":"file:///x","pad":")" + std::string(1'048'576, 'a') + "\"}");
  EXPECT_EQ(workspace_folder(big_ws), std::nullopt);
}

TEST(RecentWorkspaceDbs, KeepsTheLastFiveMinutesOnly) {
  TempDir dir;
  const fs::path storage = dir.path() / "workspaceStorage";
  const std::pair<const char*, int64_t> dbs[] = {{"exact300", kNow - 300}, {"old301", kNow - 301},
                                                 {"future", kNow + 1},     {"fresh", kNow - 10}};
  for (const auto& [name, mtime] : dbs) {
    write_file(storage / name / "state.vscdb", std::string(static_cast<size_t>(mtime % 97) + 1, 'x'));
    set_mtime_secs(storage / name / "state.vscdb", mtime);
  }
  fs::create_directories(storage / "nodb");
  write_file(storage / "stray-file", "x");

  ManualClock clock(kNow * 1'000'000'000);
  auto found = recent_workspace_dbs(storage, clock);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "exact300");
  EXPECT_EQ(found[0].folder, storage / "exact300");
  EXPECT_EQ(found[0].db_size, static_cast<uint64_t>((kNow - 300) % 97 + 1));
  EXPECT_EQ(found[1].name, "fresh");

  // 300 s and a nanosecond is too old.
  clock.set_wall_ns((kNow) * 1'000'000'000 + 1);
  found = recent_workspace_dbs(storage, clock);
  EXPECT_EQ(found.size(), 1u);

  EXPECT_TRUE(recent_workspace_dbs(dir.path() / "absent", clock).empty());
}

TEST(RecentlyModified, CountsTheFutureAsRecent) {
  TempDir dir;
  ManualClock clock(kNow * 1'000'000'000);
  const std::pair<const char*, int64_t> files[] = {{"future", kNow + 60}, {"exact", kNow - 300}, {"old", kNow - 301}};
  for (const auto& [name, mtime] : files) {
    write_file(dir.path() / name, "x");
    set_mtime_secs(dir.path() / name, mtime);
  }
  EXPECT_TRUE(recently_modified(dir.path() / "future", clock));
  EXPECT_TRUE(recently_modified(dir.path() / "exact", clock));
  EXPECT_FALSE(recently_modified(dir.path() / "old", clock));
  EXPECT_FALSE(recently_modified(dir.path() / "missing", clock));
}

TEST(OpenReadonlyDb, NeverCreatesOrWrites) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.vscdb";
  EXPECT_FALSE(open_readonly_db(missing).has_value());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(open_readonly_db(fs::path(std::string("a\0b", 3))).has_value());
  const fs::path fifo = dir.path() / "fifo.vscdb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_beside_fifo(fifo, [&] { return open_readonly_db(fifo).has_value(); }));

  const fs::path path = dir.path() / "state.vscdb";
  make_item_table(path);
  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  char* error = nullptr;
  const int rc = sqlite3_exec(db->get(), "CREATE TABLE t (x)", nullptr, nullptr, &error);
  sqlite3_free(error);
  EXPECT_EQ(rc, SQLITE_READONLY);
}

TEST(ReadItemTableValue, ParsesOneJsonDocument) {
  TempDir dir;
  const fs::path path = dir.path() / "state.vscdb";
  make_item_table(path);
  put_text(path, "object", "{\"a\":[1,2]}  ");
  put_text(path, "trailing", "{}x");
  put_text(path, "nul-after", std::string("0\0", 2));
  put_text(path, "nul-then-junk", std::string("{\"a\":1}\0{junk", 13));
  put_text(path, "empty", "");
  put_text(path, "deep128", std::string(128, '[') + std::string(128, ']'));
  put_text(path, "deep129", std::string(129, '[') + std::string(129, ']'));
  put_text(path, "brackets-in-string", "[\"" + std::string(200, '[') + "\"]");
  {
    Writer w(path);
    w.exec("INSERT INTO ItemTable VALUES ('integer', 42)");
    w.exec("INSERT INTO ItemTable VALUES ('blob', CAST('{\"b\":true}' AS BLOB))");
    w.exec("INSERT INTO ItemTable VALUES ('null', NULL)");
    w.exec("INSERT INTO ItemTable VALUES ('blob-nul-after', X'7B7D00')");
  }
  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(read_item_table_value(db->get(), "object"), ojson::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(read_item_table_value(db->get(), "blob"), ojson::parse(R"({"b":true})"));
  EXPECT_TRUE(read_item_table_value(db->get(), "deep128").has_value());
  EXPECT_TRUE(read_item_table_value(db->get(), "brackets-in-string").has_value());
  for (const char* key : {"trailing", "nul-after", "nul-then-junk", "blob-nul-after", "empty", "deep129", "integer",
                          "null", "missing", "o' OR '1'='1"})
    EXPECT_FALSE(read_item_table_value(db->get(), key).has_value()) << key;

  const fs::path other = dir.path() / "other.db";
  Writer(other).exec("CREATE TABLE unrelated (x)");
  auto other_db = open_readonly_db(other);
  ASSERT_TRUE(other_db.has_value());
  EXPECT_FALSE(read_item_table_value(other_db->get(), "object").has_value());
}

// The editor values and the strict records share one rule for what may
// stand around a value.
TEST(ParseJsonLimited, SurroundedAsStrictRecordsAre) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" \t\r\n{\"a\":1}\r\n\t ", true},
      {"0\0"s, false},  // NUL taken for the end of the text
      {"{\"a\":1}\0{junk"s, false},
      {"\0 1"s, false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{}\x0B", false},          // vertical tab is no JSON white space
      {"{}\xC2\xA0", false},      // nor is a no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_limited(c.text).has_value(), c.ok) << ::testing::PrintToString(c.text);
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << ::testing::PrintToString(c.text);
  }
}

TEST(ReadItemTableValue, ReadsAWalDatabaseWhileItsWriterIsOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "state.vscdb";
  Writer writer(path);
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  writer.exec("INSERT INTO ItemTable VALUES ('k', '[1]')");
  ASSERT_TRUE(fs::exists(dir.path() / "state.vscdb-wal"));

  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(read_item_table_value(db->get(), "k"), ojson::parse("[1]"));
  // A write in progress doesn't block a WAL reader; it sees the committed value.
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO ItemTable VALUES ('k', '[2]')");
  EXPECT_EQ(read_item_table_value(db->get(), "k"), ojson::parse("[1]"));
  writer.exec("COMMIT");
  EXPECT_EQ(read_item_table_value(db->get(), "k"), ojson::parse("[2]"));
}

TEST(ReadItemTableValue, GivesUpAfterTheBusyTimeout) {
  TempDir dir;
  const fs::path path = dir.path() / "state.vscdb";
  make_item_table(path);
  put_text(path, "k", "[1]");
  Writer locker(path);
  locker.exec("BEGIN EXCLUSIVE");

  auto db = open_readonly_db(path);
  ASSERT_TRUE(db.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_item_table_value(db->get(), "k").has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(2));

  locker.exec("COMMIT");
  EXPECT_EQ(read_item_table_value(db->get(), "k"), ojson::parse("[1]"));
}

TEST(CursorUserDir, BuiltFromTheHome) {
  EXPECT_EQ(cursor_user_dir(fs::path("/home/u")), fs::path("/home/u/Library/Application Support/Cursor/User"));
  EXPECT_EQ(cursor_user_dir(std::nullopt), std::nullopt);
  testing::TempHome home;
  EXPECT_EQ(cursor_user_dir(), home.path() / "Library/Application Support/Cursor/User");
}

TEST(IsPlainComponent, RefusesAnythingThatLeavesTheFolder) {
  for (const char* ok : {"abc123", "a..b", ".hidden"}) EXPECT_TRUE(is_plain_component(ok)) << ok;
  for (const char* bad : {"", ".", "..", "/etc", "a/b", "a\\b", "../x"}) EXPECT_FALSE(is_plain_component(bad)) << bad;
  EXPECT_FALSE(is_plain_component(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vantrel
