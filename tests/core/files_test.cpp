// Data directory, log and private writes on a temporary HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/agent_log.h"
#include "core/data_dir.h"
#include "core/file_read.h"
#include "core/private_write.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
using testing::read_file;
using testing::TempHome;

namespace {
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(DataDir, MadeUnderHomeWithMode0700) {
  TempHome home;
  const auto dir = data_dir();
  EXPECT_EQ(dir, home.data_dir());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(home.path() / "Library"), 0700u);
}

TEST(DataDir, ExistingFolderKeepsItsMode) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  ::chmod(home.data_dir().c_str(), 0755);
  data_dir();
  EXPECT_EQ(mode_of(home.data_dir()), 0755u);
}

TEST(DataDir, EmptyHomeFallsBackToUserDatabase) {
  TempHome home;
  setenv("HOME", "", 1);
  const auto got = home_dir();
  ASSERT_TRUE(got);
  EXPECT_NE(got->string(), "");
  EXPECT_NE(*got, home.path());
}

TEST(AgentLog, AppendsTimedLinesPrivately) {
  TempHome home;
  agent_log("first");
  agent_log("two\nlines");
  const auto path = home.data_dir() / "agent.log";
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = read_file(path);
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 first\n)"
                        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 two\nlines\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(AgentLog, CutOnlyWhenLargerThanOneMebibyte) {
  TempHome home;
  const auto path = data_dir() / "agent.log";
  for (const auto& [size, kept] : {std::pair{kLogCutBytes, true}, std::pair{kLogCutBytes + 1, false}}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(static_cast<size_t>(size), 'x');
    agent_log("next");
    const auto after = std::filesystem::file_size(path);
    if (kept) {
      EXPECT_GT(after, static_cast<uintmax_t>(size));
    } else {
      EXPECT_LT(after, 100u);
    }
  }
}

TEST(PrivateWrite, ReplacesWholeFileWithMode0600) {
  TempHome home;
  const auto target = data_dir() / "config.json";
  std::ofstream(target.string() + ".tmp") << "leftover from an earlier run, much longer than the new content";
  ::chmod((target.string() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_privately(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
}

TEST(PrivateWrite, FailureLeavesTargetIntact) {
  TempHome home;
  const auto target = data_dir() / "config.json";
  ASSERT_TRUE(write_file_privately(target, "old"));
  // A directory where the temporary file goes: the open fails (as root too).
  std::filesystem::create_directory(target.string() + ".tmp");
  const auto result = write_file_privately(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_EQ(read_file(target), "old");
}

TEST(PrivateWrite, RenameFailureIsReportedAndTempKept) {
  TempHome home;
  const auto target = data_dir() / "pending-upload.json";
  std::filesystem::create_directories(target / "inner");  // a non-empty directory can't be renamed over
  ASSERT_FALSE(write_file_privately(target, "x"));
  EXPECT_EQ(read_file(target.string() + ".tmp"), "x");
}

TEST(PrivateWrite, ConcurrentWritersNeverMixContent) {
  TempHome home;
  const auto target = data_dir() / "config.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  std::thread t1([&] { for (int i = 0; i < 30; ++i) (void)write_file_privately(target, a); });
  std::thread t2([&] { for (int i = 0; i < 30; ++i) (void)write_file_privately(target, b); });
  for (int i = 0; i < 60; ++i) {
    const std::string seen = read_file(target);
    if (!seen.empty()) {
      EXPECT_TRUE(seen == a || seen == b) << seen.size();
    }
  }
  t1.join();
  t2.join();
  const std::string last = read_file(target);
  EXPECT_TRUE(last == a || last == b);
}

TEST(FileRead, OnlyRegularFilesUpToTheCap) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  testing::make_fifo(fifo);
  testing::write_file(dir.path() / "ten", "0123456789");
  std::filesystem::create_directories(dir.path() / "folder");
  struct Case {
    std::filesystem::path path;
    size_t cap;
    int error;  // 0: read whole
  } cases[] = {
      {fifo, 1024, kNotRegularFile},
      {"/dev/zero", 1024, kNotRegularFile},  // a device never ends
      {dir.path() / "folder", 1024, kNotRegularFile},
      {dir.path() / "missing", 1024, ENOENT},
      {dir.path() / "ten", 9, EFBIG},
      {dir.path() / "ten", 10, 0},
  };
  for (const auto& c : cases) {
    tl::expected<std::string, int> got;
    EXPECT_TRUE(testing::returns_despite_fifos({fifo}, [&] { got = read_whole_file(c.path, c.cap); })) << c.path;
    if (c.error == 0) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, "0123456789");
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
    std::optional<std::string> part;
    EXPECT_TRUE(testing::returns_despite_fifos({fifo}, [&] { part = read_file_part(c.path, 2, 4); })) << c.path;
    EXPECT_EQ(part, c.error == 0 || c.error == EFBIG ? std::optional<std::string>("2345") : std::nullopt) << c.path;
  }
  // /proc files report a size of 0 and are still read whole.
  auto comm = read_whole_file("/proc/self/comm", 4096);
  ASSERT_TRUE(comm);
  EXPECT_FALSE(comm->empty());
}

}  // namespace vantrel
