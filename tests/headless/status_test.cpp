// The "status" report.
#include <gtest/gtest.h>

#include <sstream>

#include "build_settings.h"
#include "core/settings.h"
#include "headless/status.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::TempHome;

class ListedProbe : public Probe {
 public:
  ListedProbe(std::string name, bool available, std::vector<SessionObservation> found)
      : name_(std::move(name)), available_(available), found_(std::move(found)) {}
  std::string name() const override { return name_; }
  bool available() override { return available_; }
  std::vector<SessionObservation> scan() override { return found_; }

 private:
  std::string name_;
  bool available_;
  std::vector<SessionObservation> found_;
};

SessionObservation seen(std::string tool, std::string id, SessionState state, std::optional<std::string> path) {
  SessionObservation o;
  o.tool = std::move(tool);
  o.external_id = std::move(id);
  o.state = state;
  o.project_path = std::move(path);
  return o;
}

// An update manifest that offers nothing newer than this build.
class UpToDateManifest {
 public:
  UpToDateManifest() {
    service_.always("GET", "/agent/latest.json", testing::Reply{200, R"({"version":"0.3.4","platforms":{}})"});
    setenv("VANTREL_UPDATE_URL", (service_.url() + "/agent/latest.json").c_str(), 1);
  }
  ~UpToDateManifest() { unsetenv("VANTREL_UPDATE_URL"); }

 private:
  testing::StandInService service_;
};

TEST(Status, UnpairedFreshHome) {
  TempHome home;
  UpToDateManifest manifest;
  std::ostringstream out;
  EXPECT_EQ(print_status(out, ProbeList{}), 0);
  EXPECT_EQ(out.str(),
            "version:   0.3.4\n"
            "server:    " + std::string(build::kServiceUrl) + "\n"
            "paired:    false\n"
            "tracking:  false\n"
            "updates:   " +
                updates_mode(build::kUpdatePubkey, true, std::nullopt) +
                "\n"
                "latest:    up to date\n"
            "AI tools detected on this box: none yet\n"
            "samples this tick: 0\n");
}

TEST(Status, PairedWithToolsAndSamples) {
  TempHome home;
  UpToDateManifest manifest;
  Config config = default_config();
  config.server_url = "https://track.example";
  config.device_token = "tok";
  config.tracking = true;
  config.auto_update = false;
  save_config(serialize_config(config));

  ProbeList probes;
  probes.push_back(std::make_unique<ListedProbe>(
      "claude-code", true,
      std::vector<SessionObservation>{seen("claude-code", "s1", SessionState::Working, "/home/u/app"),
                                      seen("claude-code", "s2", SessionState::WaitingUser, std::nullopt)}));
  probes.push_back(std::make_unique<ListedProbe>("cursor", false, std::vector<SessionObservation>{
                                                                      seen("cursor", "never", SessionState::Running, "/x")}));
  probes.push_back(std::make_unique<ListedProbe>(
      "codex", true, std::vector<SessionObservation>{seen("codex", "c\x1b[2J", SessionState::Running, "/p")}));

  std::ostringstream out;
  EXPECT_EQ(print_status(out, std::move(probes)), 0);
  EXPECT_EQ(out.str(),
            "version:   0.3.4\n"
            "server:    https://track.example\n"
            "paired:    true\n"
            "tracking:  true\n"
            "updates:   " +
                updates_mode(build::kUpdatePubkey, false, std::nullopt) +
                "\n"
                "latest:    up to date\n"
            "AI tools detected on this box: claude-code, codex\n"
            "samples this tick: 3\n"
            "  claude-code s1 Working /home/u/app\n"
            "  claude-code s2 WaitingUser -\n"
            "  codex c\\x1b[2J Running /p\n");
}

TEST(Status, UpdatesLine) {
  struct Case {
    const char* key;
    bool auto_update;
    std::optional<std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {"", false, "1", "off (this build has no updater key)"},
      {" \n", true, std::nullopt, "off (this build has no updater key)"},
      {"RWQkey", true, std::nullopt, "automatic"},
      {"RWQkey", true, "true", "automatic"},
      {"RWQkey", true, "0", "automatic"},
      {"RWQkey", true, "1", "manual (`vantrel-agent update`)"},
      {"RWQkey", false, std::nullopt, "manual (`vantrel-agent update`)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updates_mode(c.key, c.auto_update, c.env), c.expected) << c.key << " " << c.auto_update;
}

}  // namespace
}  // namespace vantrel
