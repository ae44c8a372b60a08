// The spill's files that another user left in the data folder (a run as
// root): the user's next run, unable to open them, moves them aside and
// makes its own, unless a running process holds the lock file. Run as root,
// the test makes the other user's files and plays the user in a child that
// has given up root, so that opening them really fails.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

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

bool exited_well(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts `body` in a child process as the user; its result is the child's.
pid_t start_as_user(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  return pid;
}

bool as_user(const std::function<bool()>& body) { return exited_well(start_as_user(body)); }

// A save in a program of the user's of its own that tells each step it
// reaches over a pipe ('b' a busy lock, 'm' a move aside, 'w' a write) and
// waits at those of `stops` until it is told to go on.
class SteppedSave {
 public:
  SteppedSave(const std::string& external_id, std::string stops) {
    int report[2], go[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0) return;
    pid_ = start_as_user([&] {
      ::close(report[0]);
      ::close(go[1]);
      child() = {report[1], go[0], stops};
      set_spill_step_hook(&SteppedSave::step);
      return static_cast<bool>(
          save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{testing::test_session(external_id)})));
    });
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
  }
  ~SteppedSave() {
    if (report_ >= 0) ::close(report_);
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The next step it reached; none when it ended (or nothing came for a
  // minute: it hangs).
  std::optional<char> next() {
    pollfd p{report_, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 60000) != 1 || ::read(report_, &c, 1) != 1) return std::nullopt;
    return c;
  }
  void go_on() { (void)!::write(go_, "g", 1); }
  // Whether its save succeeded.
  bool saved() {
    const pid_t pid = pid_;
    pid_ = -1;
    return exited_well(pid);
  }

 private:
  struct Child {
    int report = -1, go = -1;
    std::string stops;
  };
  static Child& child() {
    static Child c;
    return c;
  }
  static void step(SpillStep step) {
    const char c = step == SpillStep::lock_busy ? 'b' : step == SpillStep::move_aside ? 'm' : 'w';
    (void)!::write(child().report, &c, 1);
    if (child().stops.find(c) == std::string::npos) return;
    char go = 0;
    (void)!::read(child().go, &go, 1);
  }
  pid_t pid_ = -1;
  int report_ = -1, go_ = -1;
};

// A btrfs file system in a file of its own, its subvolume "home" mounted
// over `at` for the object's life; error() says why not where the host
// can't (no loop devices, no btrfs).
class BtrfsSubvolume {
 public:
  explicit BtrfsSubvolume(const std::filesystem::path& at) : at_(at) {
    const std::string image = (scratch_.path() / "fs.img").string();
    const std::string top = (scratch_.path() / "top").string();
    const std::string script = "set -e; truncate -s 256M '" + image + "'; mkfs.btrfs -q '" + image + "'; mkdir '" +
                               top + "'; mount -o loop '" + image + "' '" + top + "'; btrfs -q subvolume create '" +
                               top + "/home'; umount '" + top + "'; mount -o loop,subvol=home '" + image + "' '" +
                               at.string() + "'";
    FILE* run = ::popen(("(" + script + ") 2>&1").c_str(), "r");
    if (run == nullptr) {
      error_ = "popen failed";
      return;
    }
    std::string said;
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) said.append(buffer, n);
    if (::pclose(run) != 0) {
      error_ = said.empty() ? "the mount failed" : said;
      (void)!std::system(("umount '" + top + "' 2>/dev/null").c_str());
      return;
    }
    mounted_ = true;
  }
  ~BtrfsSubvolume() {
    if (mounted_) (void)!std::system(("umount '" + at_.string() + "'").c_str());
  }
  const std::string& error() const { return error_; }

 private:
  testing::TempDir scratch_;
  std::filesystem::path at_;
  std::string error_;
  bool mounted_ = false;
};

void owned_by(const std::filesystem::path& path, uid_t uid) {
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

struct ForeignFiles : ::testing::Test {
  TempHome home;
  std::filesystem::path dir;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    make_data_folder();
  }

  // The user's data folder, below a home of the user's.
  void make_data_folder() {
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

  // A save of the user's meets the lock file of another user's that a
  // stopped process holds.
  void expect_held_lock_file_left_alone() {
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

// A run as root (sudo -E) in the user's data folder leaves a lock file the
// user's runs of every build can open: it is the folder owner's.
TEST_F(ForeignFiles, ARunAsRootMakesTheLockFileTheUsers) {
  ASSERT_TRUE(save_spill(own_spill(std::vector<Segment>{}, std::vector<AiSessionOut>{testing::test_session("root-r1")})));
  EXPECT_EQ(owner(dir / kSpillLockFileName), kUser);
}

// Two of the user's programs save at the same moment over the lock file a
// run as root left: the first is held just before it moves that file
// aside, the second goes on meanwhile as far as it can. They must never be
// inside the spill file at once: both records are kept, neither save
// refused, and the root run's file is kept aside.
TEST_F(ForeignFiles, TwoProgramsMeetingARootRunsLockFileSaveOneAfterTheOther) {
  foreign(kSpillLockFileName);
  SteppedSave first("first-r1", "m");
  ASSERT_EQ(first.next(), 'm') << log();
  // The second stops inside its write, should it get there.
  SteppedSave second("second-r2", "w");
  std::optional<char> met;
  while ((met = second.next()) == 'm') {
  }
  ASSERT_TRUE(met == 'b' || met == 'w') << log();
  const bool second_writing = met == 'w';
  first.go_on();
  bool both_writing = false;
  for (std::optional<char> step; (step = first.next());) both_writing = both_writing || (step == 'w' && second_writing);
  if (second_writing) second.go_on();
  EXPECT_FALSE(both_writing) << "both programs held the spill file's locks at once";
  EXPECT_TRUE(first.saved()) << log();
  for (std::optional<char> step; (step = second.next());)
    if (step == 'w') second.go_on();
  EXPECT_TRUE(second.saved()) << log();

  std::set<std::string> ids;
  if (auto spill = parse_spill(read_file(dir / kSpillFileName)))
    for (const auto& s : spill->ai_sessions) ids.insert(s.external_id);
  EXPECT_EQ(ids, (std::set<std::string>{"first-r1", "second-r2"})) << log();
  EXPECT_EQ(owner(dir / kSpillLockFileName), kUser);
  const auto kept = named("pending-upload.bad-");
  ASSERT_EQ(kept.size(), 1u) << log();
  EXPECT_EQ(owner(kept[0]), kOther);
}

// A claims file of a root run still going is read at every late read of
// the user's program for as long as that run lives: it says so once.
TEST_F(ForeignFiles, AHeldClaimsFileOfAnotherUserIsReportedOnce) {
  const auto claims = foreign("pending-upload.claims-0123456789abcdef", R"([["codex","root-r1","agent"]])");
  testing::StoppedLockHolder root_run(claims);
  EXPECT_TRUE(as_user([] { return load_spill_file() && load_spill_file() && load_spill_file(); })) << log();
  const std::string said = "pending-upload.claims-0123456789abcdef belongs to user 65534 and is held by a running "
                           "process — left as it is";
  const std::string text = log();
  size_t times = 0;
  for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << text;
  EXPECT_TRUE(std::filesystem::exists(claims));
}

// A lock file of another user's that a running process holds (a root run
// still going) is left in place: a new one beside it would let both
// processes write the spill file at once. The save waits for the next time.
TEST_F(ForeignFiles, AHeldLockFileOfAnotherUserIsLeftAlone) { expect_held_lock_file_left_alone(); }

// The same on a home of its own btrfs subvolume (as Fedora installs it),
// where stat's device of a file is the subvolume's and the kernel's list of
// locks names the file system's.
TEST_F(ForeignFiles, AHeldLockFileOfAnotherUserIsLeftAloneOnABtrfsSubvolume) {
  BtrfsSubvolume subvolume(home.path());
  if (!subvolume.error().empty()) GTEST_SKIP() << "no btrfs subvolume can be mounted here: " << subvolume.error();
  make_data_folder();
  expect_held_lock_file_left_alone();
}

}  // namespace
}  // namespace vantrel
