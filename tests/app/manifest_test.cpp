// The application record and the pages' grant.
#include <gtest/gtest.h>

#include "app/app_manifest.h"
#include "build_settings.h"

namespace vantrel {
namespace {

TEST(AppManifest, DeclaresOnlyTheHiddenWidgetWindowAndTheBuildsUpdateSettings) {
  const AppManifest m = build_app_context();
  EXPECT_EQ(m.version, "0.3.4");
  EXPECT_EQ(m.package.version.major, 0);
  EXPECT_EQ(m.package.version.minor, 3);
  EXPECT_EQ(m.package.version.patch, 4);
  EXPECT_EQ(m.identifier.size(), 17u);
  ASSERT_EQ(m.windows.size(), 1u);
  const WindowSpec& mini = m.windows[0];
  EXPECT_EQ(mini.label, "mini");
  EXPECT_EQ(mini.page, "index.html");
  EXPECT_EQ(mini.title, "Vantrel widget");
  EXPECT_EQ(mini.width, 64);
  EXPECT_EQ(mini.height, 64);
  EXPECT_FALSE(mini.visible);
  EXPECT_FALSE(mini.decorations);
  EXPECT_FALSE(mini.resizable);
  EXPECT_FALSE(mini.shadow);
  EXPECT_TRUE(mini.transparent);
  EXPECT_TRUE(mini.always_on_top);
  EXPECT_TRUE(mini.skip_taskbar);
  EXPECT_EQ(m.updater.endpoints, std::vector<std::string>{build::kDesktopUpdateUrl});
  EXPECT_EQ(m.updater.public_key, build::kUpdatePubkey);
  EXPECT_EQ(m.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(m.default_icon.size(), 4096u);
  EXPECT_EQ(m.default_icon[3], 0);                         // a transparent corner
  EXPECT_EQ(m.default_icon[(16 * 32 + 16) * 4 + 3], 255);  // an opaque centre
  ASSERT_NE(m.assets, nullptr);
}

TEST(PermissionSet, GrantsTheFourPageOperationsToMainAndMiniAndNothingElse) {
  const PermissionSet p = app_permissions();
  struct Case {
    const char* label;
    bool own_page;
    const char* op;
    const char* error;  // nullptr: granted
  };
  const Case cases[] = {
      {"mini", true, "event.listen", nullptr},
      {"main", true, "event.unlisten", nullptr},
      {"mini", true, "window.start_dragging", nullptr},
      {"main", true, "window.start_dragging", nullptr},
      {"main", true, "window.hide", nullptr},
      {"mini", true, "window.show", "window.show not allowed on window \"mini\""},
      {"mini", true, "window.set_always_on_top", "window.set_always_on_top not allowed on window \"mini\""},
      {"main", true, "login_item.enable", "login_item.enable not allowed on window \"main\""},
      {"main", true, "opener.open_url", "opener.open_url not allowed on window \"main\""},
      {"main", true, "webview.toggle_devtools", "webview.toggle_devtools not allowed on window \"main\""},
      {"other", true, "window.hide", "window.hide not allowed on window \"other\""},
      {"mini", false, "event.listen", "event.listen not allowed on window \"mini\""},
      {"mini", true, "window.teleport", "command not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.op);
    const Status judged = judge_shell_operation(p, c.label, c.own_page, c.op);
    if (c.error) {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error(), c.error);
    } else {
      EXPECT_TRUE(judged);
    }
  }
}

}  // namespace
}  // namespace vantrel
