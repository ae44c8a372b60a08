// Window pictures on KDE Plasma: KWin's ScreenShot2 interface, which
// answers only a program whose executable a desktop file names with
// "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2". The pixels
// come through a pipe, raw, described by the reply.
#pragma once

#include <gio/gio.h>

#include <string>

#include "core/result.h"
#include "platform/platform.h"

namespace vantrel::platform::kde {

inline constexpr const char* kScreenShotInterface = "org.kde.KWin.ScreenShot2";

enum class ScreenshotAccess {
  allowed,
  refused,      // KWin does not take pictures for this program
  unavailable,  // KWin does not run, or offers no pictures
};

// Whether KWin takes pictures for this program; asks for none.
ScreenshotAccess screenshot_access(GDBusConnection* bus);

struct CaptureFailure {
  std::string text;
  bool refused = false;
};

// The picture of the window KWin knows as `handle`, without its frame.
tl::expected<Image, CaptureFailure> capture_kwin_window(GDBusConnection* bus, const std::string& handle);

// Pixels KWin described as QImage format `format` (`stride` bytes a row) in
// the Image layout; none for a format or size that does not fit the bytes.
std::optional<Image> image_of_raw(std::string_view bytes, uint32_t width, uint32_t height, uint32_t stride,
                                  uint32_t format);

}  // namespace vantrel::platform::kde
