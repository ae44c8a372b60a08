// The autostart entry: written where the session looks for it, starting
// this program by its quoted absolute path, and removed again.
#include <gtest/gtest.h>

#include "shell/gtk/login_item.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::read_file;
using testing::TempHome;

TEST(LoginItem, EnableWritesTheAutostartEntryAndDisableRemovesIt) {
  TempHome home;
  const std::filesystem::path config = home.path() / "cfg";
  testing::ScopedEnv env("XDG_CONFIG_HOME", config.string());
  const std::filesystem::path entry = config / "autostart" / "vantrel-agent.desktop";
  ASSERT_EQ(gtk::autostart_entry_path(), entry);

  gtk::XdgLoginItems items("/opt/Vantrel Agent/bin/$vantrel\"agent");
  ASSERT_TRUE(items.enable());
  const std::string text = read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  EXPECT_NE(text.find("\nExec=\"/opt/Vantrel Agent/bin/\\\\$vantrel\\\\\"agent\"\n"), std::string::npos) << text;
  ASSERT_TRUE(items.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(items.disable()) << "removing what is not there is no failure";

  // Without an explicit path it is this very program.
  gtk::XdgLoginItems self;
  ASSERT_TRUE(self.enable());
  EXPECT_NE(read_file(entry).find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\"\n"),
            std::string::npos);
  EXPECT_FALSE(gtk::XdgLoginItems("/opt/bad\nX-Other=1").enable());
}

}  // namespace
}  // namespace vantrel
