// What the tests of the program's window queries inside a real desktop
// session (GNOME, KDE, sway) look at the same way.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/encoding/png_data_url.h"
#include "platform/platform.h"
#include "platform/test_x11_window.h"  // (and its eventually)
#include "support/test_files.h"

namespace vantrel::testing {

inline std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The front window once it is the one `matches` accepts; else the last one
// seen (none when there was none).
template <class F>
std::optional<platform::FrontWindow> front_when(platform::WindowQuery& q, F matches,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<platform::FrontWindow> seen;
  eventually(
      [&] {
        auto w = q.front_window();
        if (!w) return false;
        seen = *w;
        return matches(*w);
      },
      limit);
  return seen;
}

// The picture `images` delivers of window `id`, waited for (delivered at
// once or later, from another thread).
inline std::optional<platform::Image> picture_of(platform::WindowImages& images, uint32_t id) {
  auto got = std::make_shared<std::pair<std::mutex, std::optional<std::optional<platform::Image>>>>();
  images.request_image(id, [got](std::optional<platform::Image> image) {
    std::lock_guard lock(got->first);
    got->second = std::move(image);
    return true;
  });
  std::optional<platform::Image> out;
  eventually([&] {
    std::lock_guard lock(got->first);
    if (!got->second) return false;
    out = std::move(*got->second);
    return true;
  });
  return out;
}

// An X11 window of XWayland, brought to the front through the compositor.
inline std::unique_ptr<TestWindow> x11_window(TestDisplay& display) {
  auto x = std::make_unique<TestWindow>(display, 400, 300);
  x->set_class("vantrel-x", "VantrelX11App");
  x->set_utf8_title("an X11 window");
  x->map();
  EXPECT_TRUE(x->activate());
  return x;
}

// Native applications' icons as an installed application leaves them: a
// desktop entry `entry` (its [Desktop Entry] keys `keys`) in the data folder
// `data` (the test's XDG_DATA_HOME), and `icon`, a 48 pixel PNG of the
// hicolor theme. The icon's data URL.
inline std::string install_app_icon(const std::filesystem::path& data, const std::string& entry, const std::string& keys,
                                    const std::string& icon) {
  testing::write_file(data / "applications" / entry,
                      "[Desktop Entry]\nType=Application\nName=" + entry + "\nExec=/bin/true\n" + keys + "\n");
  platform::Image image{48, 48, std::vector<uint8_t>(48 * 48 * 4, 0)};
  for (size_t i = 0; i < image.bgra.size(); i += 4) {
    image.bgra[i] = static_cast<uint8_t>(icon.size() * 37);  // a colour of its own for each icon
    image.bgra[i + 3] = 0xFF;
  }
  const auto png = platform::make_image_codec()->encode_png(image);
  EXPECT_TRUE(png);
  testing::write_file(data / "icons/hicolor/48x48/apps" / (icon + ".png"), png.value_or(""));
  return png_data_url(png.value_or("")).value_or("");
}

// What capture_support would answer.
inline std::string answer(const platform::CaptureSupport& s) {
  return std::string(s.screen ? "screen " : "no screen ") + s.setup;
}
inline std::string answer(const Result<platform::CaptureSupport>& s) {
  return s ? answer(*s) : "error: " + s.error();
}

}  // namespace vantrel::testing
