// Self-update of both programs: the manifest check, numeric versions, the
// signed download that replaces the running executable, and the worker a
// program starts for a scheduled check.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/result.h"

namespace vantrel {

inline constexpr const char* kNoUpdaterKey = "this build has no updater key — reinstall with install-agent.sh";

// The largest download accepted as a new executable.
inline constexpr size_t kMaxUpdateBytes = size_t{256} << 20;
// The largest update manifest read: a few entries of address and signature.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// "{os}-{arch}" of this build, e.g. "linux-x86_64": the manifest entry it
// may install.
std::string update_platform_key();

// The manifest address: VANTREL_UPDATE_URL when set, valid UTF-8 and not
// empty, else the built-in one.
std::string update_manifest_url();

struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// "1.2.3", also with white space around it, leading lowercase "v"s and a "+"
// before a number; anything else gives nothing.
std::optional<VersionTriple> parse_version(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of the ".minisig" file
};

struct Manifest {
  std::string version;
  std::map<std::string, PlatformEntry> platforms;  // a repeated key: the later entry
};

// The strict manifest reader: both keys of each record required, other keys
// skipped, a key repeated within a record is an error.
Result<Manifest> parse_manifest(std::string_view body);

// A newer build offered by the update manifest.
struct UpdateOffer {
  std::string version;  // as the manifest gives it
  std::string url;
  std::string signature;  // base64 of the download's ".minisig" file
};

// What the manifest means for a build of `running_version` on `platform`:
// nothing newer (nullopt), an offer, or "{version} has no {platform} build".
Result<std::optional<UpdateOffer>> offer_from_manifest(const Manifest& manifest, std::string_view running_version,
                                                       std::string_view platform);

// Fetches the manifest: no update (nullopt), an offer, or the error text of
// a failed check. Blocking.
Result<std::optional<UpdateOffer>> check_for_update();
// The same check against the manifest at `manifest_url`, for a build of
// `running_version` on `platform` (the desktop program has its own manifest).
Result<std::optional<UpdateOffer>> check_for_update_at(const std::string& manifest_url,
                                                       std::string_view running_version, std::string_view platform);

// Downloads, verifies and installs the offer over the running executable.
// Blocking.
Status install_agent_update(const UpdateOffer& offer);

// The running executable as the system names it, refusing a path that no
// longer names the running image (after an earlier replace).
Result<std::string> running_executable_path();
// The check on a path read from /proc/self/exe.
Result<std::string> usable_executable_path(std::string reported);

// install_agent_update with the executable and the updater key given: the
// download is written beside `executable` (symbolic links followed) and
// renamed over it only once its signature holds.
Status install_update_over(const UpdateOffer& offer, const std::string& executable, std::string_view updater_key);

// The one reply of an update worker.
struct UpdateReply {
  // available: a newer build was found and not installed (the worker was
  // not asked to install).
  enum class Kind { up_to_date, available, installed, failed };
  Kind kind = Kind::up_to_date;
  // available, installed: the offered version; failed: the error text.
  std::string text;
};

using UpdateReplyChannel = Channel<UpdateReply>;

// One check, and an install when `install_by_itself`: the worker's reply.
UpdateReply update_answer(bool install_by_itself);

// Body of a detached worker thread: update_answer as the one reply on
// `reply`, which it closes whichever way it ends (a failure leaves the
// channel closed without a reply).
void update_worker(bool install_by_itself, std::shared_ptr<UpdateReplyChannel> reply);

// Starts update_worker on a detached thread; returns the receiving end, or
// nullptr when no thread could be started.
std::shared_ptr<UpdateReplyChannel> start_update_worker(bool install_by_itself);

}  // namespace vantrel
