// The spill's files that another user left in the data folder (a run as
// root): the user's next run, unable to open them, moves them aside and
// makes its own, unless a running process holds the lock file. Run as root,
// the test makes the other user's files and plays the user in a child that
// has given up root, so that opening them really fails.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/spill.h"
#include "support/lock_holder.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::TempHome;

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 65534;  // stands for root's files: not the user's, not openable

// Runs `body` in a child process as the user; its result is the child's.
bool as_user(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void owned_by(const std::filesystem::path& path, uid_t uid) {
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

struct ForeignFiles : ::testing::Test {
  TempHome home;
  std::filesystem::path dir;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    dir = home.data_dir();
    std::filesystem::create_directories(dir);
    for (auto p = dir; p != home.path().parent_path(); p = p.parent_path()) owned_by(p, kUser);
  }

  // A file of the other user's, mode 0600, with `text`.
  std::filesystem::path foreign(const std::string& name, const std::string& text = "") {
    home.write("Library/Application Support/vantrel/" + name, text);
    const auto path = dir / name;
    ::chmod(path.c_str(), 0600);
    owned_by(path, kOther);
    return path;
  }

  // The data folder's entries whose names start with `prefix`.
  std::vector<std::filesystem::path> named(const std::string& prefix) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
  }
  uid_t owner(const std::filesystem::path& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::string log() const { return read_file(dir / "agent.log"); }
};

// A run as root left the lock, a claims file of its ended process and a
// spill file: the user's run reads nothing it can't, saves its own records
// and keeps the other user's files aside. Afterwards both sides still lock
// one file: a holder of the new lock file keeps the user's save out.
TEST_F(ForeignFiles, ARootRunsLeftoversAreMovedAsideAndTheSpillWorksAgain) {
  foreign(kSpillLockFileName);
  foreign("pending-upload.claims-0123456789abcdef", R"([["codex","root-r1","agent"]])");
  foreign(kSpillFileName, *spill_buffers(std::vector<Segment>{}, {testing::test_session("root-r1")}).value());

  EXPECT_TRUE(as_user([] {
    auto read = load_spill_file();
    return read && read->ai_sessions.empty() &&
           save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{testing::test_session("mine-r2")}));
  })) << log();

  auto spill = parse_spill(read_file(dir / kSpillFileName));
  ASSERT_TRUE(spill) << log();
  ASSERT_EQ(spill->ai_sessions.size(), 1u);
  EXPECT_EQ(spill->ai_sessions[0].external_id, "mine-r2");
  EXPECT_EQ(owner(dir / kSpillLockFileName), kUser);
  EXPECT_TRUE(named("pending-upload.claims-0123456789abcdef").empty());
  // Each of the other user's files is kept, none lost.
  size_t kept = 0;
  for (const auto& path : named("pending-upload.bad-")) {
    EXPECT_EQ(owner(path), kOther) << path;
    ++kept;
  }
  EXPECT_EQ(kept, 3u) << log();
  for (const char* said : {"pending-upload.lock can't be opened (owned by user 65534) — moved aside as ",
                           "pending-upload.claims-0123456789abcdef can't be opened (owned by user 65534) — moved aside",
                           "spill file unreadable (Permission denied) — kept as "})
    EXPECT_NE(log().find(said), std::string::npos) << said << "\n" << log();

  testing::StoppedLockHolder holder(dir / kSpillLockFileName);
  EXPECT_TRUE(as_user([] {
    const Status saved = save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{testing::test_session("late-r3")}));
    return !saved && saved.error() == "pending-upload.lock held by another process for 3 s";
  })) << log();
}

// A lock file of another user's that a running process holds (a root run
// still going) is left in place: a new one beside it would let both
// processes write the spill file at once. The save waits for the next time.
TEST_F(ForeignFiles, AHeldLockFileOfAnotherUserIsLeftAlone) {
  const auto lock = foreign(kSpillLockFileName);
  struct stat before {};
  ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
  testing::StoppedLockHolder root_run(lock);

  EXPECT_TRUE(as_user([] {
    const Status saved = save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{testing::test_session("mine-r2")}));
    return !saved && saved.error() == "pending-upload.lock: Permission denied";
  })) << log();
  struct stat after {};
  ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(named("pending-upload.bad-").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / kSpillFileName));
  EXPECT_NE(log().find("pending-upload.lock belongs to user 65534 and is held by a running process — left as it is"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace vantrel
