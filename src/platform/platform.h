// The small layer in place of the operating system's services. Each
// interface has a system implementation and an in-memory fake (fake/) for
// tests. The processes are linux/'s; the window system and the capture
// set-up are the desktop's: session/ tells which desktop this is and calls
// into its folder, x11/, gnome/, kde/ or wlroots/ (siblings that don't
// include each other; wayland/ and dbus/ hold what those that speak Wayland
// or D-Bus share); on-screen text is ocr/'s.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantrel::platform {

// ---- Running processes (core library: the headless program needs it) ----

struct ProcessInfo {
  int pid = 0;
  std::string name;  // the program's name, valid UTF-8
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // A fresh reading of the running processes.
  virtual std::vector<ProcessInfo> list() = 0;
};

std::unique_ptr<ProcessList> make_system_process_list();

// ---- A process's working folder (core library) ----

class ProcessFolders {
 public:
  virtual ~ProcessFolders() = default;
  // The current working folder of process `pid` (valid UTF-8), none when it
  // can't be read or is empty.
  virtual std::optional<std::string> working_folder(int pid) = 0;
};

std::unique_ptr<ProcessFolders> make_system_process_folders();

// ---- The window system, window images, on-screen text, image files ----
// The interfaces are reached from the capture logic; their system
// implementations live in vantrel_platform_desktop (x11/, ocr/), which the
// headless program never links.

// Pixels of a picture: 4 bytes per pixel in memory order blue, green, red,
// alpha; rows top to bottom without padding.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
};

// How long the user has been away from keyboard and pointer.
class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Whole seconds since the last input; none when the system gives no reading.
  virtual std::optional<uint64_t> idle_seconds() = 0;
};

// The window in front, as the window system describes it. Texts are valid
// UTF-8.
struct FrontWindow {
  std::string app_name;
  std::string title;  // empty when the window has none
  int pid = 0;        // 0 when unknown
  uint32_t window_id = 0;
  std::optional<std::string> browser_url;  // only where the system knows it
  // An X window (on a Wayland session, one of XWayland): `window_id` is
  // its X id.
  bool x11 = false;
};

class WindowQuery {
 public:
  virtual ~WindowQuery() = default;
  // The window in front; an error text when there is none or it can't be read.
  virtual Result<FrontWindow> front_window() = 0;
  // The icon of that window's application as a data URL
  // ("data:image/png;base64,..." or another image format's), none without one.
  virtual std::optional<std::string> window_icon(const FrontWindow& window) = 0;
  // Whether `window`, an earlier answer of front_window(), is still open:
  // from the window list its events keep (on X11, one read of the window
  // manager's list), never waiting for an event. A system that can't tell
  // answers true.
  virtual bool window_open(const FrontWindow& window) {
    (void)window;
    return true;
  }
  // Window `window_id` of this system described as front_window() would
  // describe it in front; an error where the system can't, or it is gone.
  virtual Result<FrontWindow> describe_window(uint32_t window_id) {
    (void)window_id;
    return fail("no such window here");
  }
};

class WindowImages {
 public:
  // Takes the picture (or none when there is no picture) and answers whether
  // it was taken. Callable from any thread; a call after the first, or after
  // the receiver stopped waiting, answers false and drops the picture.
  using Delivery = std::function<bool(std::optional<Image>)>;

  virtual ~WindowImages() = default;
  // Reads the picture of window `window_id` and hands it to `deliver`. A
  // synchronous backend delivers before it returns; an asynchronous one may
  // deliver later, from another thread, or never.
  virtual void request_image(uint32_t window_id, Delivery deliver) = 0;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // The recognised lines of `image` in reading order, each its best reading
  // (none for a line without one); an error when recognition could not run.
  virtual Result<std::vector<std::optional<std::string>>> recognize(const Image& image) = 0;
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // A baseline JPEG file of 8-bit RGB pixels (3 bytes per pixel, rows without
  // padding); none when encoding fails.
  virtual std::optional<std::vector<uint8_t>> encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height,
                                                          int quality) = 0;
  // Decodes an image file whose format is told by its bytes; none when the
  // format is unknown or the file is broken.
  virtual std::optional<Image> decode_image(std::string_view file) = 0;
  // A PNG file of the image; none when encoding fails.
  virtual std::optional<std::string> encode_png(const Image& image) = 0;
};

// The screen-recording permission.
class ScreenAccess {
 public:
  virtual ~ScreenAccess() = default;
  // Whether capture is allowed now; asks nothing.
  virtual bool preflight() = 0;
  // Asks the user where the system needs that; answers whether it is allowed.
  virtual bool request() = 0;
};

// The window system's services for the calling thread. They share one
// connection of their own, opened on first use (again after a failed try at
// most every few seconds) and closed when the object goes; use them from one
// thread only and make a set for every thread that needs one.
struct WindowSystem {
  std::unique_ptr<IdleTime> idle;
  std::unique_ptr<WindowQuery> windows;
  std::unique_ptr<WindowImages> images;
  // The session and the sources in use, in words for the log.
  std::string sources;
};

// ---- The desktop session and what capture needs set up ----

// The session's kind, as what it offers tells it (platform/session).
enum class SessionKind {
  x11,            // an X server of its own: everything through X11
  gnome_wayland,    // GNOME Shell on Wayland: mutter and the program's own shell extension
  kde_wayland,      // KDE Plasma on Wayland (KWin): the program's own Wayland client and KWin script, X11 for XWayland
  wlroots_wayland,  // sway and the compositors that speak wlroots' protocols: the same client
  other_wayland,    // another Wayland compositor: only X11 windows through XWayland
  none,           // no graphical session
};

// Whether screen capture (window pictures, on-screen text) works in this
// session and what the user still has to set up: one of the codes below.
struct CaptureSupport {
  bool screen = false;
  std::string setup;
};

inline constexpr const char* kSetupNotNeeded = "not_needed";
inline constexpr const char* kSetupInstallExtension = "install_gnome_extension";
inline constexpr const char* kSetupLogInAgain = "log_in_again";
inline constexpr const char* kSetupFailed = "failed";
// Installed, and GNOME's user extensions, which were switched off as a
// whole, switched back on: the extension runs now, or at the next log-in.
inline constexpr const char* kSetupExtensionsTurnedOn = "extensions_turned_on";
inline constexpr const char* kSetupLogInAgainExtensionsOn = "log_in_again_extensions_on";
// An older copy of the extension runs (and answers): the new one is to be
// installed, or is, and the shell loads it at the next log-in.
inline constexpr const char* kSetupUpdateExtension = "update_gnome_extension";
inline constexpr const char* kSetupLogInToUpdate = "log_in_to_update";
// KDE Plasma: KWin takes pictures only for a program a desktop file names.
inline constexpr const char* kSetupAllowKdeScreenshots = "allow_kde_screenshots";

class CaptureSetup {
 public:
  virtual ~CaptureSetup() = default;
  // Looks at the session as it is now; blocks for a few bus calls at most.
  virtual CaptureSupport state() = 0;
  // Installs and enables what this session needs (the GNOME Shell
  // extension, for the user); the state after it, or why it can't.
  virtual Result<CaptureSupport> install() = 0;
};

// Defined in vantrel_platform_desktop (session/).
SessionKind current_session_kind();
// The window system of this session, from its desktop's folder, with X11
// for the windows of XWayland.
WindowSystem make_session_window_system();
// `program` is the desktop program's own path: the extension takes pictures
// only for it.
std::unique_ptr<CaptureSetup> make_session_capture_setup(std::string program);
WindowSystem make_x11_window_system();
std::unique_ptr<ScreenAccess> make_x11_screen_access();  // always granted
// Whether this session lets the program take window pictures now.
std::unique_ptr<ScreenAccess> make_session_screen_access();
std::unique_ptr<TextRecognizer> make_tesseract_recognizer();
std::unique_ptr<ImageCodec> make_image_codec();

}  // namespace vantrel::platform
