#include "shell/update/desktop_updater.h"

#include "core/utf8.h"

namespace vantrel {

DesktopUpdater::DesktopUpdater(DesktopUpdaterSettings settings) : settings_(std::move(settings)) {}

Result<std::optional<UpdateOffer>> DesktopUpdater::check() {
  if (trim_unicode_ws(settings_.public_key).empty()) return fail(kNoDesktopUpdaterKey);
  return check_for_update_at(settings_.manifest_url, settings_.running_version, settings_.platform);
}

Status DesktopUpdater::download_and_install(const UpdateOffer& offer) {
  if (trim_unicode_ws(settings_.public_key).empty()) return fail(kNoDesktopUpdaterKey);
  // An offer handed back from elsewhere is held to the same rule as the check.
  const auto offered = parse_version(offer.version);
  const auto running = parse_version(settings_.running_version);
  if (!offered || !running || !(*offered > *running))
    return fail(offer.version + " is not newer than " + settings_.running_version);
  return install_update_over(offer, settings_.executable, settings_.public_key);
}

Result<std::shared_ptr<Updater>> make_desktop_updater(const AppContext& context) {
  auto executable = running_executable_path();
  if (!executable) return fail(executable.error());
  DesktopUpdaterSettings settings;
  settings.manifest_url = context.update_manifest_url;
  settings.public_key = context.update_pubkey;
  settings.running_version = context.version;
  settings.executable = std::move(*executable);
  return std::shared_ptr<Updater>(std::make_shared<DesktopUpdater>(std::move(settings)));
}

}  // namespace vantrel
