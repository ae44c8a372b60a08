// X11 lets every client read window contents: no permission to ask for.
#include "platform/platform.h"

namespace vantrel::platform {
namespace {

class X11ScreenAccess final : public ScreenAccess {
 public:
  bool preflight() override { return true; }
  bool request() override { return true; }
};

}  // namespace

std::unique_ptr<ScreenAccess> make_x11_screen_access() { return std::make_unique<X11ScreenAccess>(); }

}  // namespace vantrel::platform
