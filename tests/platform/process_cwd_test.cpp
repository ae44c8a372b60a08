// A process's working folder read from /proc.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/temp_home.h"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

}  // namespace

TEST(ProcessFolders, WorkingFolderOfAProcess) {
  auto folders = platform::make_system_process_folders();
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  {
    InFolder in(real);
    EXPECT_EQ(folders->working_folder(getpid()), real.string());
  }
  EXPECT_EQ(folders->working_folder(getpid()), fs::current_path().string());
  for (int pid : {0, -1, 0x3FFFFFF0}) EXPECT_EQ(folders->working_folder(pid), std::nullopt) << pid;
}

TEST(ProcessFolders, NamesAreMadeValidUtf8) {
  auto folders = platform::make_system_process_folders();
  testing::TempDir dir;
  const fs::path odd = fs::canonical(dir.path()) / "caf\xe9";
  fs::create_directory(odd);
  InFolder in(odd);
  EXPECT_EQ(folders->working_folder(getpid()), (fs::canonical(dir.path()) / "caf\uFFFD").string());
}

}  // namespace vantrel
