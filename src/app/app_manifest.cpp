#include "app/app_manifest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "build_settings.h"
#include "core/failure_hooks.h"

namespace vantrel {
namespace {

SemanticVersion parse_version(const std::string& text) {
  SemanticVersion v;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d.%d.%d%c", &v.major, &v.minor, &v.patch, &tail) != 3)
    fatal("the built-in version " + text + " is not a plain semantic version");
  return v;
}

// A filled disc in the brand's violet on a transparent ground, edges
// smoothed over one pixel.
DefaultIcon make_default_icon() {
  DefaultIcon icon{};
  const double centre = (kIconSide - 1) / 2.0;
  const double radius = kIconSide / 2.0 - 1.0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const double d = std::hypot(x - centre, y - centre);
      const double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
      unsigned char* p = &icon[(static_cast<size_t>(y) * kIconSide + x) * 4];
      p[0] = 0x6d;
      p[1] = 0x4a;
      p[2] = 0xff;
      p[3] = static_cast<unsigned char>(std::lround(cover * 255));
    }
  }
  return icon;
}

}  // namespace

std::string app_content_security_policy() {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
         "http://ipc.localhost";
}

WindowSpec mini_window_spec() {
  WindowSpec w;
  w.label = "mini";
  w.page = "index.html";
  w.title = "Vantrel widget";
  w.width = 64;
  w.height = 64;
  w.resizable = false;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible = false;
  w.shadow = false;
  w.focus_on_show = true;
  return w;
}

AppManifest build_app_context() {
  AppManifest m;
  m.product_name = "Vantrel";
  m.version = build::kVersion;
  m.identifier = "io.corvix.vantrel";
  m.package = PackageInfo{"Vantrel", parse_version(build::kVersion), "vantrel", "vantrel desktop capture agent",
                          "vantrel-agent"};
  m.distribution_folder = "../dist";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"};
  m.windows = {mini_window_spec()};
  m.content_security_policy = app_content_security_policy();
  m.updater = UpdaterSettings{{build::kDesktopUpdateUrl}, build::kUpdatePubkey, "passive"};
  m.default_icon = make_default_icon();
  m.permissions = app_permissions();
  m.assets = &packed_assets();
  return m;
}

}  // namespace vantrel
