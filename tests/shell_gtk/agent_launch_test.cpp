// vantrel-agent as a user starts it: one copy per user (a second launch
// hands over and ends with 0), and a clear word without a display.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::TempHome;

using testing::eventually;

TEST(AgentLaunch, SecondLaunchHandsOverToTheFirstAndEndsWithZero) {
  TempHome home;
  // The child's XDG_RUNTIME_DIR, made here so the guard uses it.
  const std::filesystem::path runtime = home.path() / "run";
  std::filesystem::create_directories(runtime);
  ChildProcess first(VANTREL_AGENT_BINARY, {}, home.path());
  const std::filesystem::path socket = runtime / "vantrel" / "vantrel-agent.sock";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(15))) << first.output();
  struct stat st{};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ChildProcess second(VANTREL_AGENT_BINARY, {}, home.path());
  const auto ended = second.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << second.output();
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
  const std::filesystem::path log = home.data_dir() / "agent.log";
  EXPECT_TRUE(eventually([&] {
    return read_file(log).find("second launch attempt — surfacing the running instance") != std::string::npos;
  })) << first.output();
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
