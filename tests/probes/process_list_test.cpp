// The system process list: real child processes whose names are longer than
// the kernel's 15-byte short name.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/temp_home.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// A copy of sleep under another name, started with the given argv[0].
class NamedChild {
 public:
  NamedChild(const fs::path& dir, const std::string& file_name, const std::string& argv0) {
    const fs::path exe = dir / file_name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    std::string a0 = argv0, a1 = "30";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~NamedChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

std::string name_of(pid_t pid) {
  // The child's name is visible once exec has happened; give it a moment.
  for (int i = 0; i < 200; ++i) {
    for (const auto& p : platform::make_system_process_list()->list())
      if (p.pid == pid && p.name != "tests_probes") return p.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

TEST(SystemProcessList, ListsThisProcess) {
  auto processes = platform::make_system_process_list()->list();
  bool found = false;
  for (const auto& p : processes) found = found || p.pid == getpid();
  EXPECT_TRUE(found);
  EXPECT_GT(processes.size(), 1u);
}

TEST(SystemProcessList, LongNamesComeWholeFromArgv0OrTheExecutable) {
  testing::TempDir dir;
  {
    NamedChild child(dir.path(), "copilot-language-server", (dir.path() / "copilot-language-server").string());
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(name_of(child.pid()), "copilot-language-server");  // from argv[0]
  }
  {
    NamedChild child(dir.path(), "copilot-language-server", "node");
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(name_of(child.pid()), "copilot-language-server");  // from the executable
  }
  {
    NamedChild child(dir.path(), "ollama", "whatever");
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(name_of(child.pid()), "ollama");  // short names are taken as they are
  }
}

}  // namespace
}  // namespace vantrel
