// The command table, the usage line and the commands that need no service.
#include <gtest/gtest.h>

#include <sstream>

#include "child_process.h"
#include "headless/headless_main.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::TempHome;

constexpr const char* kUsage = "usage: vantrel-agent <pair [server_url]|run|status|update|version>\n";

struct Dispatch {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLine, DispatchTable) {
  TempHome home;
  // An update manifest address that answers 404.
  testing::StandInService service;
  const std::string manifest = service.url() + "/agent/latest.json";
  setenv("VANTREL_UPDATE_URL", manifest.c_str(), 1);
  const std::vector<Dispatch> cases = {
      {{"vantrel-agent-headless"}, 1, "", kUsage},
      {{"vantrel-agent-headless", "Run"}, 1, "", kUsage},
      {{"vantrel-agent-headless", "versions"}, 1, "", kUsage},
      {{"vantrel-agent-headless", ""}, 1, "", kUsage},
      {{"vantrel-agent-headless", "version"}, 0, "vantrel-agent 0.3.4\n", ""},
      {{"vantrel-agent-headless", "--version"}, 0, "vantrel-agent 0.3.4\n", ""},
      {{"vantrel-agent-headless", "version", "extra"}, 0, "vantrel-agent 0.3.4\n", ""},
      {{"vantrel-agent-headless", "update"}, 1, "",
       "error: couldn't check for updates: HTTP status 404 Not Found for url (" + manifest + ")\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    const int status = run_headless_command(c.args, out, err);
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str(), c.err) << label;
  }
  unsetenv("VANTREL_UPDATE_URL");
}

// The real program on a fresh HOME: version, a bad command, an unpaired run.
TEST(CommandLine, BuiltProgramOnFreshHome) {
  TempHome home;
  auto version = testing::run_headless({"version"}, home.path());
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "vantrel-agent 0.3.4\n");

  auto bad = testing::run_headless({"frobnicate"}, home.path());
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, kUsage);

  auto none = testing::run_headless({}, home.path());
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.err, kUsage);

  // No coding assistant in a fresh HOME.
  auto status = testing::run_headless({"status"}, home.path());
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.out.rfind("version:   0.3.4\n", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("\nAI tools detected on this box: none yet\nsamples this tick: 0\n"), std::string::npos)
      << status.out;

  auto run = testing::run_headless({"run"}, home.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("error: not paired yet — run `vantrel-agent pair` first.\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
