// The desktop program's heartbeat: every 30 s (longer while the service is
// unreachable) it reports the live tracking state, acknowledges the previous
// reply's commands, carries out the new ones ("pause", "resume"), keeps the
// service's pending project question and uploads a few application icons.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records/app_icons.h"
#include "core/records/live_status.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/strict_json.h"
#include "core/threads.h"

namespace vantrel {

// One server command of a heartbeat reply.
struct Command {
  std::string id;
  std::string kind;  // "pause" and "resume" are acted on (case matters)
  std::optional<uint32_t> minutes;

  bool operator==(const Command&) const = default;
};

// Strict reader: a repeated or missing required member, a wrong type, or
// "minutes" outside 0–4294967295 (or with a fraction or exponent) fails.
Result<Command> deserialize_command(const ojson& value);

// The pending question ("track this folder as a project?"); its record and
// the reader of the whole reply are in core/heartbeat_reply.h.
struct ProjectPrompt;
using SharedProjectPrompt = Guarded<std::optional<ProjectPrompt>>;

// ---- the request body ----

inline constexpr size_t kHeartbeatAppChars = 200;
inline constexpr size_t kHeartbeatTitleChars = 500;

// {"state","until","app","title","done"}: "app" and "title" only while the
// state is "active" or "idle"; "until" from the stored pause.
ojson heartbeat_request(const StatusSnapshot& snapshot, const std::optional<Pause>& stored_pause,
                        const std::vector<std::string>& done_ids);

// ---- the thread ----

inline constexpr int64_t kHeartbeatPeriodSecs = 30;
inline constexpr int64_t kHeartbeatMaxBackoffSecs = 90;
inline constexpr size_t kIconsPerBeat = 5;

// The shared handles the heartbeat thread receives, in this order.
struct HeartbeatShared {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedActivity> activity;
  std::shared_ptr<SharedAppIcons> icons;
  std::shared_ptr<SharedFlag> running;
  std::shared_ptr<SharedFlag> auth_failed;
  std::shared_ptr<SharedProjectPrompt> project_prompt;
};

struct HeartbeatOptions {
  // The time of each beat and the jitter's source (its sub-second nanoseconds).
  const Clock* clock = &system_clock();
  // How long one second of the schedule lasts (tests shorten it).
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // The client of both requests; none: the shared API client.
  const HttpClient* client = nullptr;
  // When given, a wake() with `running` cleared ends the sleep early.
  std::shared_ptr<Waker> waker;
};

class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatShared shared, HeartbeatOptions options = {});

  // Sleep, then one cycle, until `running` is found cleared.
  void run();
  // Steps after the sleep: the beat, its commands and the icon upload.
  void cycle();

  // 30 s with no back-off, else 30 + back-off + jitter (0 to half the back-off).
  int64_t sleep_secs() const;
  int64_t backoff_secs() const { return backoff_secs_; }
  const std::vector<std::string>& done_ids() const { return done_ids_; }
  const std::set<std::string>& sent_icons() const { return sent_icons_; }

 private:
  const HttpClient* client() const;
  void act_on(const Command& command, int64_t now_secs);
  void upload_icons(const std::string& server_url, const std::string& device_token);

  HeartbeatShared shared_;
  HeartbeatOptions options_;
  int64_t backoff_secs_ = 0;
  std::vector<std::string> done_ids_;
  std::set<std::string> sent_icons_;
};

// The heartbeat thread's body.
void run_heartbeat(HeartbeatShared shared);

}  // namespace vantrel
