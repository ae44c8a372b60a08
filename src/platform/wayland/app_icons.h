// The icon of a native Wayland application, which gives no icon of its own
// the way an X11 window does (_NET_WM_ICON): its app id names its desktop
// entry, and the entry's Icon= names a file of the icon theme. Read from
// the folders of the XDG base directory, desktop entry and icon theme
// specifications as they are at the call (XDG_DATA_HOME, XDG_DATA_DIRS,
// XDG_CONFIG_HOME, HOME); nothing is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform::wayland {

// The Icon= of the application whose app id is `app_id`: the entry
// "<app id>.desktop" of the first applications folder that has one (also
// without a final ".desktop" of the id, and in lower case), else the first
// entry whose StartupWMClass is the app id. None without such an entry or
// when it names no icon.
std::optional<std::string> desktop_entry_icon(std::string_view app_id);

// The file an Icon= value names: an absolute path as it is, else the icon
// theme's file of that name in the user's theme, the themes it inherits and
// hicolor, then the pixmaps folder; of the PNG sizes a theme has, the
// largest up to 256 pixels a side, else the smallest above (as the X11 icon
// is chosen), and its SVG where it has no PNG. None when none is found.
std::optional<std::filesystem::path> icon_theme_file(std::string_view icon);

// The application's icon as a PNG data URL ("data:image/png;base64,..."),
// an SVG drawn 256 pixels a side (gdk-pixbuf's loader); none when it has
// none of the above.
std::optional<std::string> app_id_icon(std::string_view app_id);

}  // namespace vantrel::platform::wayland
