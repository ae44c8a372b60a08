// The desktop program's self-updater: the headless program's manifest
// reader, version rule, signed download and replacement of the running
// executable, pointed at the desktop manifest.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "core/update/self_update.h"
#include "shell/shell.h"

namespace vantrel {

// The desktop program is installed by its package, not by install-agent.sh.
inline constexpr const char* kNoDesktopUpdaterKey = "this build has no updater key";

struct DesktopUpdaterSettings {
  std::string manifest_url;
  std::string public_key;  // base64 of a minisign public-key file; empty: no updates
  std::string running_version;
  std::string platform = update_platform_key();
  std::string executable;  // the file an update replaces
};

class DesktopUpdater : public Updater {
 public:
  explicit DesktopUpdater(DesktopUpdaterSettings settings);

  // Without an updater key nothing is fetched: the check fails with
  // kNoDesktopUpdaterKey.
  Result<std::optional<UpdateOffer>> check() override;
  // Installs only a version strictly newer than the running one, and only
  // once its signature holds against the updater key.
  Status download_and_install(const UpdateOffer& offer) override;

 private:
  DesktopUpdaterSettings settings_;
};

// The updater for the application's update settings, replacing the running
// executable.
Result<std::shared_ptr<Updater>> make_desktop_updater(const AppContext& context);

}  // namespace vantrel
