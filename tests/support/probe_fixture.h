// What the probe tests build their fixture trees from: small SQLite databases,
// scan results by id, and a probe's context on a temporary HOME and a
// hand-driven clock with files stamped relative to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "probes/probe.h"
#include "probes/registry.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel::testing {

// Runs `sql` on the database at `path`, creating it and its folders.
void exec_sql(const std::filesystem::path& path, const std::string& sql);

// The external ids of a scan's observations, and the observations by id.
std::set<std::string> ids(const std::vector<SessionObservation>& observations);
std::map<std::string, SessionObservation> by_id(const std::vector<SessionObservation>& observations);

// A temporary HOME and a manual clock; files are stamped relative to the clock.
struct ProbeFixture {
  // `below_home`: where relative paths given to put() land (empty: the home).
  explicit ProbeFixture(const std::filesystem::path& below_home = {});

  TempHome home;
  ManualClock clock;
  const std::filesystem::path root;

  // The home and the clock; no environment.
  ProbeContext context() const;
  // Stamps `p` with the clock's wall time less `age_ns`.
  void touch(const std::filesystem::path& p, int64_t age_ns = 0) const;
  // Writes `root / p` (an absolute `p` as it is) and stamps it `age_ns` old.
  std::filesystem::path put(const std::filesystem::path& p, const std::string& content, int64_t age_ns = 0) const;
  // Appends to `p` and stamps it with the clock's time.
  void append(const std::filesystem::path& p, const std::string& content) const;
};

}  // namespace vantrel::testing
