// Finding and installing an update of the desktop program: the process-wide
// slot of the offer the last check found, the check that fills it and shows
// the tray's update item, and the installation that takes it and restarts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/update/self_update.h"
#include "shell/shell.h"

namespace vantrel {

// At most one offered update, from the last successful check; empty at start.
using PendingUpdateSlot = Guarded<std::optional<UpdateOffer>>;
PendingUpdateSlot& pending_update();

// Shows the tray's "update" item with `text`: the first call inserts it at
// the top of the tray menu, later calls only change its text, so the menu
// never holds more than one. Called from a worker thread, never under the
// slot's lock.
using ShowUpdateItem = std::function<void(const std::string& text)>;
// Installed by the setup step once the tray menu exists; until then (and
// with an empty function) an offer shows nothing.
void set_show_update_item(ShowUpdateItem show);

// "Restart to update to {version}"
std::string update_item_text(const std::string& version);

// Asks the updater for an offer and keeps the answer in pending_update: the
// offered version (and the tray item), or none. A failed check is logged as
// "update check: {}"; neither failure changes the slot. Blocking.
Result<std::optional<std::string>> check_update(AppHandle& app);

// Takes the offer out of pending_update (checking again when the slot is
// empty), downloads, verifies and installs it, then asks the shell for the
// restart. Success also when nothing is offered. Blocking.
Status install_pending_update(AppHandle& app);

// The tray item's task: install_pending_update on a worker thread of its
// own, its result discarded (the log holds any failure).
void run_update_task(AppHandlePtr app);

}  // namespace vantrel
