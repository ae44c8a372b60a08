#include "support/probe_fixture.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace fs = std::filesystem;

void exec_sql(const fs::path& path, const std::string& sql) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::set<std::string> ids(const std::vector<SessionObservation>& observations) {
  std::set<std::string> out;
  for (const auto& o : observations) out.insert(o.external_id);
  return out;
}

std::map<std::string, SessionObservation> by_id(const std::vector<SessionObservation>& observations) {
  std::map<std::string, SessionObservation> out;
  for (const auto& o : observations) out[o.external_id] = o;
  return out;
}

ProbeFixture::ProbeFixture(const fs::path& below_home)
    : root(below_home.empty() ? home.path() : home.path() / below_home) {}

ProbeContext ProbeFixture::context() const {
  ProbeContext c;
  c.home = home.path();
  c.clock = &clock;
  return c;
}

void ProbeFixture::touch(const fs::path& p, int64_t age_ns) const { set_mtime_ns(p, clock.wall_ns() - age_ns); }

fs::path ProbeFixture::put(const fs::path& p, const std::string& content, int64_t age_ns) const {
  const fs::path path = root / p;
  write_file(path, content);
  touch(path, age_ns);
  return path;
}

void ProbeFixture::append(const fs::path& p, const std::string& content) const {
  append_file(p, content);
  touch(p);
}

}  // namespace vantrel::testing
