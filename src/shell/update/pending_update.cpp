#include "shell/update/pending_update.h"

#include "core/agent_log.h"
#include "core/threads.h"

namespace vantrel {
namespace {

Guarded<ShowUpdateItem>& show_update_item_hook() {
  static Guarded<ShowUpdateItem> hook;
  return hook;
}

// The slot's content, leaving it empty.
std::optional<UpdateOffer> take_pending_update() {
  auto slot = pending_update().lock();
  std::optional<UpdateOffer> offer = std::move(*slot);
  slot->reset();
  return offer;
}

}  // namespace

PendingUpdateSlot& pending_update() {
  static PendingUpdateSlot slot;
  return slot;
}

void set_show_update_item(ShowUpdateItem show) { *show_update_item_hook().lock() = std::move(show); }

std::string update_item_text(const std::string& version) { return "Restart to update to " + version; }

Result<std::optional<std::string>> check_update(AppHandle& app) {
  auto updater = app.updater();
  if (!updater) return fail(updater.error());
  auto checked = (*updater)->check();
  if (!checked) {
    agent_log("update check: " + checked.error());
    return fail(checked.error());
  }
  std::optional<std::string> version;
  if (*checked) version = (*checked)->version;
  *pending_update().lock() = std::move(*checked);

  if (version) {
    ShowUpdateItem show = *show_update_item_hook().lock();
    if (show) show(update_item_text(*version));
  }
  return version;
}

Status install_pending_update(AppHandle& app) {
  std::optional<UpdateOffer> offer = take_pending_update();
  std::shared_ptr<Updater> updater;
  if (auto made = app.updater(); !made) {
    return fail(made.error());
  } else {
    updater = std::move(*made);
  }
  if (!offer) {
    auto checked = updater->check();
    if (!checked) return fail(checked.error());
    if (!*checked) return {};
    offer = std::move(**checked);
  }
  agent_log("update: installing " + offer->version);
  if (Status installed = updater->download_and_install(*offer); !installed) {
    agent_log("update install: " + installed.error());
    return installed;
  }
  app.request_restart();
  return {};
}

void run_update_task(AppHandlePtr app) {
  auto started = spawn_thread("update", kStack2MiB, true, [app = std::move(app)] {
    if (app) (void)install_pending_update(*app);
  });
  if (!started) agent_log("update: " + started.error());
}

}  // namespace vantrel
