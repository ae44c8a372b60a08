// The single-instance guard, both launches in this process (a lock and an
// abstract socket name conflict between two acquisitions as between two
// programs): a second launch never runs beside the first, also where the
// data directory can't hold the socket or the lock.
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using gtk::SingleInstanceGuard;
using testing::eventually;
using testing::TempDir;
using testing::TempHome;

TEST(SingleInstance, ASecondLaunchHandsOverWhateverStandsInTheFolder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> block;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a folder where the socket goes", [](const fs::path& f) { fs::create_directory(f / "vantrel-agent.sock"); }},
      {"a link where the lock goes",
       [](const fs::path& f) { fs::create_symlink(f / "elsewhere", f / "vantrel-agent.lock"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path folder = dir.path() / "vantrel";
    fs::create_directory(folder);
    c.block(folder);

    auto first = SingleInstanceGuard::acquire(folder);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->guard);
    std::atomic<int> surfaced{0};
    first->guard->on_second_launch([&] { ++surfaced; });

    for (int launch = 1; launch <= 2; ++launch) {
      auto second = SingleInstanceGuard::acquire(folder);
      ASSERT_TRUE(second) << second.error();
      EXPECT_FALSE(second->guard) << "a second program";
      EXPECT_EQ(second->not_told, std::nullopt);
      EXPECT_TRUE(eventually([&] { return surfaced.load() == launch; }));
    }
    // Once the first has ended, the next launch is the first.
    first->guard.reset();
    auto next = SingleInstanceGuard::acquire(folder);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->guard);
  }
}

// The exit stops the guard while launches arrive at once: a launch is told
// only while its surfacing still counts, and one that the ending program no
// longer answers waits for the lock, takes its place once it is free and
// tells the rest.
TEST(SingleInstance, LaunchesMeetingTheGuardAsItStopsAreToldBeforeOrTakeItsPlace) {
  TempHome home;  // the launches' log
  TempDir dir;
  const fs::path folder = dir.path() / "vantrel";
  fs::create_directory(folder);
  auto first = SingleInstanceGuard::acquire(folder);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  std::atomic<int> surfaced{0};
  first->guard->on_second_launch([&] { ++surfaced; });

  constexpr int kLaunches = 6;
  std::vector<Result<gtk::GuardOutcome>> outcomes(kLaunches);
  std::atomic<bool> go{false};
  std::vector<std::thread> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      outcomes[i] = SingleInstanceGuard::acquire(folder);
    });
  }
  go.store(true);
  first->guard->stop_answering();
  const int surfaced_at_stop = surfaced.load();
  first->guard.reset();  // the process ends: its lock is free
  for (auto& t : launches) t.join();
  EXPECT_EQ(surfaced.load(), surfaced_at_stop) << "a launch told after the stop";

  std::unique_ptr<SingleInstanceGuard> next;
  int told = 0;
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error();
    if (outcome->guard) {
      EXPECT_FALSE(next) << "two programs";
      next = std::move(outcome->guard);
    } else {
      EXPECT_EQ(outcome->not_told, std::nullopt);
      ++told;
    }
  }
  std::atomic<int> surfaced_next{0};
  if (next) next->on_second_launch([&] { ++surfaced_next; });
  EXPECT_EQ(told, surfaced_at_stop + surfaced_next.load());
  EXPECT_EQ(next != nullptr, told < kLaunches);
}

// A launch that holds the lock but not the abstract name (an earlier
// build, or one in another network namespace) is told through the socket
// beside the lock; when it can't be told, the second launch still doesn't
// run, and says why.
TEST(SingleInstance, ALaunchHoldingOnlyTheLockIsToldThroughTheSocketFile) {
  TempHome home;  // the launch's log
  TempDir dir;
  const fs::path folder = dir.path() / "vantrel";
  fs::create_directory(folder);
  const int lock = ::open((folder / "vantrel-agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto untold = SingleInstanceGuard::acquire(folder);
  ASSERT_TRUE(untold) << untold.error();
  EXPECT_FALSE(untold->guard);
  ASSERT_TRUE(untold->not_told);
  EXPECT_NE(untold->not_told->find("vantrel-agent.sock"), std::string::npos) << *untold->not_told;

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / "vantrel-agent.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string heard;
  std::thread holder([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) heard.assign(buffer, static_cast<size_t>(n));
    (void)!::write(fd, "k", 1);
    ::close(fd);
  });
  auto told = SingleInstanceGuard::acquire(folder);
  holder.join();
  ASSERT_TRUE(told) << told.error();
  EXPECT_FALSE(told->guard);
  EXPECT_EQ(told->not_told, std::nullopt);
  EXPECT_EQ(heard, "vantrel-agent second launch\n");
  ::close(listener);
  ::close(lock);
}

}  // namespace
}  // namespace vantrel
