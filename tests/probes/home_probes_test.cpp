// The probes that read below the home folder find nothing without one.
#include <gtest/gtest.h>

#include "probes/registry.h"

namespace vantrel {

TEST(HomeProbes, WithoutHomeNothingIsFound) {
  struct Case {
    std::unique_ptr<Probe> (*make)(const ProbeContext&);
    const char* name;
  };
  const Case cases[] = {
      {make_codex_probe, "codex"},
      {make_copilot_probe, "copilot"},
      {make_claude_desktop_probe, "claude-desktop"},
      {make_aider_probe, "aider"},  // nor AIDER_CHAT_HISTORY_FILE: the context has no environment
      {make_gemini_cli_probe, "gemini-cli"},
  };
  ManualClock clock;
  ProbeContext c;
  c.clock = &clock;
  for (const auto& k : cases) {
    const auto probe = k.make(c);
    EXPECT_EQ(probe->name(), k.name);
    EXPECT_FALSE(probe->available()) << k.name;
    EXPECT_TRUE(probe->scan().empty()) << k.name;
  }
}

}  // namespace vantrel
