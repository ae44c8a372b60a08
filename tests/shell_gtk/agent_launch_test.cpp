// vantrel-agent as a user starts it: one copy per user (a second launch
// hands over and ends with 0, or with 1 when the running one could not be
// told), and a clear word without a display.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/spill.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/lock_holder.h"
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

const char* const kHandedOver = "second launch attempt — surfacing the running instance";

// The running program stopped (SIGSTOP): more launches than its sockets
// queue each end within their wait, say so and end with 1 (the program
// was not told), and once it goes on, none of the launches that gave up
// surfaces it; a new one still does.
TEST(AgentLaunch, WhileTheRunningProgramIsStoppedLaunchesEndInTimeAndNoneSurfacesItLater) {
  TempHome home;
  ChildProcess first(VANTREL_AGENT_BINARY, {}, home.path());
  const std::filesystem::path log = home.data_dir() / "agent.log";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.data_dir() / "vantrel-agent.sock"); },
                         std::chrono::seconds(15)))
      << first.output();
  first.send_signal(SIGSTOP);
  std::vector<std::unique_ptr<ChildProcess>> launches;
  for (int i = 0; i < 7; ++i) launches.push_back(std::make_unique<ChildProcess>(VANTREL_AGENT_BINARY,
                                                                               std::vector<std::string>{}, home.path()));
  for (size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1));
    const auto ended = launches[i]->wait(std::chrono::seconds(40));
    ASSERT_TRUE(ended) << "still waiting on the stopped program";
    EXPECT_EQ(ended->exit_status, 1) << ended->err;
    EXPECT_NE(ended->err.find("vantrel-agent is already running; couldn't surface it ("), std::string::npos)
        << ended->err;
  }
  first.send_signal(SIGCONT);

  ChildProcess fresh(VANTREL_AGENT_BINARY, {}, home.path());
  const auto ended = fresh.wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
  EXPECT_EQ(ended->err, "");
  ASSERT_TRUE(eventually([&] { return count(read_file(log), kHandedOver) >= 1; })) << read_file(log);
  // Every queued hello has been read before the fresh one's.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(read_file(log), kHandedOver), 1u) << read_file(log);

  first.send_signal(SIGTERM);
  const auto first_ended = first.wait(std::chrono::seconds(15));
  ASSERT_TRUE(first_ended);
  EXPECT_EQ(first_ended->exit_status, 0) << first_ended->err;
}

// Another program of the user's binds the abstract name the guard uses and
// never accepts (its queue with room, or full): the launch finds the lock
// free, so no program of ours runs; it starts, and a later launch still
// reaches it through the socket beside the lock and ends.
TEST(AgentLaunch, ANameSquattedByAListenerThatNeverAcceptsDoesNotKeepTheProgramFromStarting) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "its queue full" : "its queue with room");
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    struct stat st{};
    ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "vantrel-agent/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "/" +
                             std::to_string(static_cast<unsigned long long>(st.st_ino));
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(squatter, 0), 0);
    std::vector<int> queued;
    while (full) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        break;
      }
      queued.push_back(fd);
    }

    ChildProcess first(VANTREL_AGENT_BINARY, {}, home.path());
    const std::filesystem::path log = home.data_dir() / "agent.log";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.data_dir() / "vantrel-agent.sock"); },
                           std::chrono::seconds(30)))
        << first.output();
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << first.output();

    ChildProcess second(VANTREL_AGENT_BINARY, {}, home.path());
    const auto ended = second.wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "a second program runs: " << second.output();
    EXPECT_EQ(ended->exit_status, 0) << ended->err;
    EXPECT_TRUE(eventually([&] { return count(read_file(log), kHandedOver) == 1; })) << read_file(log);
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << "the first launch keeps running";

    first.send_signal(SIGTERM);
    const auto first_ended = first.wait(std::chrono::seconds(15));
    ASSERT_TRUE(first_ended);
    EXPECT_EQ(first_ended->exit_status, 0) << first_ended->err;
    for (int fd : queued) ::close(fd);
    ::close(squatter);
  }
}

// A launch that meets the running program while it ends is not told it
// reached it: it waits for the program to end, takes its place and answers
// the next launch. The exit is held up by the spill file's lock, which a
// stopped headless program holds, until the launch has met the program.
TEST(AgentLaunch, ALaunchMeetingTheProgramAsItEndsTakesItsPlace) {
  TempHome home;
  const std::filesystem::path log = home.data_dir() / "agent.log";
  const std::filesystem::path config = home.data_dir() / "config.json";
  ChildProcess first(VANTREL_AGENT_BINARY, {}, home.path());
  ASSERT_TRUE(eventually([&] { return read_file(log).find("activity sources:") != std::string::npos; },
                         std::chrono::seconds(30)))
      << first.output();
  testing::StoppedLockHolder spill_holder(home.data_dir() / "pending-upload.lock");

  // The exit has begun once it has saved the settings (a new file renamed
  // over the old).
  struct stat running{};
  ASSERT_EQ(::stat(config.c_str(), &running), 0);
  first.send_signal(SIGTERM);
  ASSERT_TRUE(eventually([&] {
    struct stat now{};
    return ::stat(config.c_str(), &now) == 0 && now.st_ino != running.st_ino;
  }, std::chrono::seconds(15))) << first.output();

  ChildProcess second(VANTREL_AGENT_BINARY, {}, home.path());
  std::optional<testing::ChildResult> second_ended;
  ASSERT_TRUE(eventually([&] {
    second_ended = second.wait(std::chrono::milliseconds(0));
    return second_ended || read_file(log).find("second launch: the running program answers no launches") != std::string::npos;
  }, std::chrono::seconds(15))) << second.output();
  spill_holder.resume();
  const auto first_ended = first.wait(std::chrono::seconds(15));
  ASSERT_TRUE(first_ended) << first.output();
  EXPECT_EQ(first_ended->exit_status, 0) << first_ended->err;
  EXPECT_FALSE(second_ended) << "the launch ended (" << second_ended->exit_status << ") beside an ending program: "
                             << second_ended->err;

  ChildProcess third(VANTREL_AGENT_BINARY, {}, home.path());
  const auto third_ended = third.wait(std::chrono::seconds(15));
  ASSERT_TRUE(third_ended) << "no program answered, the third launch runs: " << read_file(log);
  EXPECT_EQ(third_ended->exit_status, 0) << third_ended->err;
  EXPECT_TRUE(eventually([&] { return count(read_file(log), kHandedOver) == 1; })) << read_file(log);
  EXPECT_FALSE(second.wait(std::chrono::milliseconds(0))) << second.output();

  second.send_signal(SIGTERM);
  const auto ended = second.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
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
