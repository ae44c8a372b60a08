// What the tests of the program's window queries inside a real desktop
// session (GNOME, KDE, sway) look at the same way.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_x11_window.h"  // (and its eventually)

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

// What capture_support would answer.
inline std::string answer(const platform::CaptureSupport& s) {
  return std::string(s.screen ? "screen " : "no screen ") + s.setup;
}
inline std::string answer(const Result<platform::CaptureSupport>& s) {
  return s ? answer(*s) : "error: " + s.error();
}

}  // namespace vantrel::testing
