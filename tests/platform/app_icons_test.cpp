// The icons of native Wayland applications, from desktop entries and icon
// themes laid out as installed applications and themes leave them, in
// folders of the test's own (XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME).
#include "platform/wayland/app_icons.h"

#include <gtest/gtest.h>

#include "core/encoding/base64.h"
#include "core/encoding/png_data_url.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using platform::wayland::app_id_icon;
using platform::wayland::desktop_entry_icon;
using platform::wayland::icon_theme_file;

constexpr char kPng[] = "\x89PNG\r\n\x1a\n";

class AppIcons : public ::testing::Test {
 protected:
  fs::path user() const { return home_.path() / ".local/share"; }
  fs::path system() const { return system_.path(); }
  testing::TempHome home_;
  testing::TempDir system_;
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", std::nullopt};  // its default below HOME
  testing::ScopedEnv data_dirs_{"XDG_DATA_DIRS", system_.path().string()};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(AppIcons, TheEntryOfTheAppIdOrOfItsWindowClassNamesTheIcon) {
  testing::write_file(system() / "applications/org.example.Editor.desktop",
                      "[Desktop Entry]\nName=Editor\nIcon=system-editor\n");
  testing::write_file(user() / "applications/org.example.Editor.desktop",
                      "[Desktop Entry]\nName=Editor\nIcon[de]=de-editor\nIcon = user-editor\n[Desktop Action new]\n"
                      "Icon=action\n");
  testing::write_file(system() / "applications/viewer.desktop", "[Desktop Entry]\nIcon=viewer\n");
  testing::write_file(system() / "applications/b-tool.desktop",
                      "[Desktop Entry]\nStartupWMClass=tool-window\nIcon=tool\n");
  testing::write_file(system() / "applications/a-other.desktop", "[Desktop Entry]\nStartupWMClass=Tool-Window\n");
  testing::write_file(system() / "applications/plain.desktop", "[Desktop Entry]\nName=No icon\n");
  struct Case {
    const char* app_id;
    std::optional<std::string> icon;
  };
  for (const Case& c : {Case{"org.example.Editor", "user-editor"},  // the user's entry over the system's
                        Case{"org.example.Editor.desktop", "user-editor"},
                        Case{"Viewer", "viewer"},                    // the lower-case file
                        Case{"tool-window", "tool"},                 // by StartupWMClass
                        Case{"plain", std::nullopt}, Case{"missing", std::nullopt},
                        Case{"../applications/viewer", std::nullopt}}) {
    EXPECT_EQ(desktop_entry_icon(c.app_id), c.icon) << c.app_id;
  }
}

TEST_F(AppIcons, TheThemeGivesTheLargestSizeUpTo256ThenTheUsersThemeOverHicolor) {
  const auto icon = [](const fs::path& theme, const char* dir, const char* name) {
    testing::write_file(theme / dir / (std::string(name) + ".png"), kPng);
    return theme / dir / (std::string(name) + ".png");
  };
  const fs::path hicolor = system() / "icons/hicolor";  // without an index.theme: the folder names tell
  icon(hicolor, "32x32/apps", "sizes");
  const fs::path wanted = icon(hicolor, "128x128/apps", "sizes");
  icon(hicolor, "512x512/apps", "sizes");
  const fs::path only_large = icon(hicolor, "512x512/apps", "large");
  icon(hicolor, "1024x1024/apps", "large");
  const fs::path user_hicolor = icon(user() / "icons/hicolor", "48x48/apps", "mine");
  // The user's theme, with an index, inherits hicolor.
  const fs::path theme = user() / "icons/vantrel-theme";
  testing::write_file(theme / "index.theme",
                      "[Icon Theme]\nName=Vantrel\nInherits=hicolor\nDirectories=apps/48,apps/256@2\n"
                      "[apps/48]\nSize=48\n[apps/256@2]\nSize=256\nScale=2\n");
  const fs::path themed = icon(theme, "apps/48", "themed");
  icon(theme, "apps/256@2", "themed");  // 512 pixels
  icon(hicolor, "256x256/apps", "themed");
  testing::write_file(home_.path() / ".config/kdeglobals", "[General]\nName=x\n[Icons]\nTheme=vantrel-theme\n");
  struct Case {
    std::string icon;
    std::optional<fs::path> file;
  };
  for (const Case& c : {Case{"sizes", wanted}, Case{"sizes.png", wanted}, Case{"large", only_large},
                        Case{"mine", user_hicolor}, Case{"themed", themed}, Case{only_large.string(), only_large},
                        Case{"nothing", std::nullopt}, Case{"../hicolor/32x32/apps/sizes", std::nullopt}}) {
    EXPECT_EQ(icon_theme_file(c.icon), c.file) << c.icon;
  }
}

// An application whose theme has only its scalable picture gets it drawn
// as a PNG of the largest size the X11 icon is taken at.
TEST_F(AppIcons, AScalableIconIsDrawnAsA256PixelPng) {
  testing::write_file(system() / "applications/org.example.Vector.desktop", "[Desktop Entry]\nIcon=org.example.Vector\n");
  const fs::path svg = system() / "icons/hicolor/scalable/apps/org.example.Vector.svg";
  testing::write_file(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                           "<rect width=\"16\" height=\"16\" fill=\"#3366cc\"/></svg>\n");
  testing::write_file(system() / "icons/hicolor/index.theme",
                      "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n[scalable/apps]\nSize=48\nType=Scalable\n");
  EXPECT_EQ(icon_theme_file("org.example.Vector"), svg);
  const auto url = app_id_icon("org.example.Vector");
  ASSERT_TRUE(url);
  ASSERT_EQ(url->rfind(kPngDataUrlPrefix, 0), 0u);
  const auto png = decode_base64(url->substr(kPngDataUrlPrefix.size()));
  ASSERT_TRUE(png);
  const auto image = platform::make_image_codec()->decode_image(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);
}

}  // namespace
}  // namespace vantrel
