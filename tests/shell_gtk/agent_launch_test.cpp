// vantrel-agent as a user starts it: one copy per user (a second launch
// hands over and ends with 0), and a clear word without a display.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/spill.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::TempHome;

using testing::eventually;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The guard lives with the data it protects: launches from environments with
// another runtime folder, or none, still meet the running program.
TEST(AgentLaunch, SecondLaunchesHandOverToTheFirstWhateverTheirRuntimeFolderAndEndWithZero) {
  TempHome home;
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::create_directories(home.path() / "other-run");
  // Only the first launch may replay (and own) the spill file.
  home.write("Library/Application Support/vantrel/pending-upload.json",
             *spill_buffers(std::vector<Segment>{testing::test_segment("Editor", 1'760'000'000)},
                            std::vector<AiSessionOut>{})
                  .value());
  ChildProcess first(VANTREL_AGENT_BINARY, {}, home.path());
  const std::filesystem::path socket = home.data_dir() / "vantrel-agent.sock";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(15))) << first.output();
  struct stat st{};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "vantrel"));

  const std::filesystem::path log = home.data_dir() / "agent.log";
  const std::string handed_over = "second launch attempt — surfacing the running instance";
  const std::map<std::string, std::string> environments[] = {
      {}, {{"XDG_RUNTIME_DIR", (home.path() / "other-run").string()}}, {{"XDG_RUNTIME_DIR", ""}}};
  size_t launches = 0;
  for (const auto& env : environments) {
    SCOPED_TRACE(env.empty() ? "same runtime folder" : "XDG_RUNTIME_DIR=" + env.begin()->second);
    ChildProcess second(VANTREL_AGENT_BINARY, {}, home.path(), env);
    const auto ended = second.wait(std::chrono::seconds(15));
    ASSERT_TRUE(ended) << second.output();
    EXPECT_EQ(ended->exit_status, 0) << ended->err;
    ++launches;
    EXPECT_TRUE(eventually([&] { return count(read_file(log), handed_over) == launches; })) << read_file(log);
  }
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << "the first launch keeps running";
  // The later launches read nothing: start-up ran once.
  EXPECT_EQ(count(read_file(log), "replaying spill: 1 segments"), 1u) << read_file(log);
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "pending-upload.json"));

  first.send_signal(SIGTERM);
  const auto first_ended = first.wait(std::chrono::seconds(15));
  ASSERT_TRUE(first_ended);
  EXPECT_EQ(first_ended->exit_status, 0) << first_ended->err;
}

// A data directory whose file system can't hold the socket (here something
// stands where it goes): later launches still meet the running program,
// hand over and end with 0, never a second program beside it.
TEST(AgentLaunch, WithTheSocketPathBlockedASecondLaunchStillHandsOverAndEnds) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir() / "vantrel-agent.sock");
  ChildProcess first(VANTREL_AGENT_BINARY, {}, home.path());
  const std::filesystem::path log = home.data_dir() / "agent.log";
  // The lock file comes after the abstract socket: the guard is up.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.data_dir() / "vantrel-agent.lock"); },
                         std::chrono::seconds(15)))
      << first.output();
  ChildProcess second(VANTREL_AGENT_BINARY, {}, home.path());
  const auto ended = second.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << "a second program runs: " << second.output();
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
  EXPECT_TRUE(eventually([&] {
    return count(read_file(log), "second launch attempt — surfacing the running instance") == 1;
  })) << read_file(log);
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << "the first launch keeps running";
  first.send_signal(SIGTERM);
  const auto first_ended = first.wait(std::chrono::seconds(15));
  ASSERT_TRUE(first_ended);
  EXPECT_EQ(first_ended->exit_status, 0) << first_ended->err;
}

TEST(AgentLaunch, WithoutADisplayItSaysSoInOneLineAndEndsWithOne) {
  TempHome home;
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path(),
                     {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  const auto ended = agent.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 1);
  EXPECT_EQ(ended->err,
            "vantrel-agent needs a graphical session (no display found); on a server run vantrel-agent-headless\n");
}

}  // namespace
}  // namespace vantrel
