// Self-update of the headless program: the manifest check, the install and
// the worker the run loop starts for a scheduled check.
//
// This build has no update check yet: every check fails with
// kNoUpdateCheck, so "status" reports the latest version as unknown and
// "update" ends with an error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/result.h"

namespace vantrel {

inline constexpr const char* kNoUpdateCheck = "no update check is possible in this build";

// A newer build offered by the update manifest.
struct UpdateOffer {
  std::string version;  // as the manifest gives it
  std::string url;
  std::string signature;
};

// No update (nullopt), an offer, or the error text of a failed check.
Result<std::optional<UpdateOffer>> check_for_update();

// Downloads, verifies and installs the offer over the running executable.
Status install_agent_update(const UpdateOffer& offer);

// The one reply of an update worker.
struct UpdateReply {
  enum class Kind { up_to_date, installed, failed };
  Kind kind = Kind::up_to_date;
  // installed: the offered version; failed: the error text, which is
  // "available:{version}" when a newer build was found but not installed.
  std::string text;
};

using UpdateReplyChannel = Channel<UpdateReply>;

// Body of a detached worker thread: one check, an install when
// `install_by_itself`, then exactly one reply on `reply`, which it closes.
void update_worker(bool install_by_itself, std::shared_ptr<UpdateReplyChannel> reply);

// Starts update_worker on a detached thread; returns the receiving end, or
// nullptr when no thread could be started.
std::shared_ptr<UpdateReplyChannel> start_update_worker(bool install_by_itself);

}  // namespace vantrel
