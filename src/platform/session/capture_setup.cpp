// What capture needs set up in this session: the set-up of the session's
// desktop, asked of its folder; X11 and the other Wayland compositors have
// nothing to set up.
#include <memory>
#include <string>

#include "platform/gnome/gnome.h"
#include "platform/kde/kde.h"
#include "platform/platform.h"
#include "platform/session/session_kind.h"
#include "platform/wlroots/window_system.h"

namespace vantrel::platform {
namespace session {
namespace {

constexpr const char* kNoSetupOnX11 = "not needed on this system — screen capture works on X11 without an extension";
constexpr const char* kNoSetupOnOtherWayland =
    "only GNOME can be set up — on this desktop Vantrel sees X11 windows only";
constexpr const char* kNoSession = "there is no graphical session to set up";

// The session is looked at again for every question: the desktop may not
// have been up when the program started.
class SessionCaptureSetup final : public CaptureSetup {
 public:
  explicit SessionCaptureSetup(std::string program)
      : program_(program), gnome_(gnome::make_gnome_capture_setup(std::move(program))) {}

  CaptureSupport state() override {
    switch (current_session_kind()) {
      case SessionKind::x11:
        return {true, kSetupNotNeeded};
      case SessionKind::gnome_wayland:
        return gnome_->state();
      case SessionKind::kde_wayland:
        return kde::kde_capture_state(program_);
      case SessionKind::wlroots_wayland:
        return wlroots::capture_support();
      case SessionKind::other_wayland:
      case SessionKind::none:
        break;
    }
    return {false, kSetupNotNeeded};
  }

  Result<CaptureSupport> install() override {
    const SessionChoice session = current_session();
    switch (session.kind) {
      case SessionKind::x11:
        return fail(kNoSetupOnX11);
      case SessionKind::gnome_wayland:
        return gnome_->install();
      case SessionKind::kde_wayland:
        return kde::kde_capture_install(program_);
      case SessionKind::wlroots_wayland:
        return fail(wlroots::no_setup_needed(wlroots::capture_support()));
      case SessionKind::other_wayland:
        // The compositor's idle notifications, where it offers them, are all it gives.
        return fail(std::string(kNoSetupOnOtherWayland) + (session.idle_notifications ? "" : ", and no idle time"));
      case SessionKind::none:
        break;
    }
    return fail(kNoSession);
  }

 private:
  std::string program_;
  std::unique_ptr<CaptureSetup> gnome_;
};

}  // namespace
}  // namespace session

std::unique_ptr<CaptureSetup> make_session_capture_setup(std::string program) {
  return std::make_unique<session::SessionCaptureSetup>(std::move(program));
}

}  // namespace vantrel::platform
