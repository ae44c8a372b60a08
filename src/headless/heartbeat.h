// The headless heartbeat: which observed session is shown to the service,
// the beat's body, and one beat per tick sent on a short-lived thread whose
// reply carries the service's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/strict_json.h"
#include "probes/probe.h"

namespace vantrel {

inline constexpr size_t kBeatAgentsMax = 24;
inline constexpr size_t kBeatTitleChars = 500;
// How long the loop waits for a beat's result.
inline constexpr std::chrono::milliseconds kBeatWait{3000};

// One working AI session of a beat.
struct AgentEntry {
  std::string tool;  // the tool id, e.g. "claude-code"
  std::optional<std::string> title;

  bool operator==(const AgentEntry&) const = default;
};

// The body of one beat: {"state","until","app","title","done","agents"?}.
struct HeartbeatRequest {
  std::string state;  // "active" or "off"
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::vector<std::string> done;
  std::vector<AgentEntry> agents;  // left out of the body when empty
};

// Compact JSON; "until" is always null in this program.
std::string serialize_heartbeat_request(const HeartbeatRequest& request);

// What a beat hands back: the reply's commands in reply order, or one of the
// outcome codes "offline", "unpaired", "signed_out", "server".
struct BeatResult {
  std::optional<std::vector<Command>> commands;  // Command: core/heartbeat.h
  std::string outcome;
};

using BeatChannel = Channel<BeatResult>;

// What the loop gives this tick's beat.
struct BeatInputs {
  const std::vector<SessionObservation>* observations = nullptr;
  const std::vector<std::string>* done = nullptr;  // command ids to acknowledge
  bool last_beat_active = false;
  // While tracking is off a beat goes out every tick, so that the service
  // can deliver a "resume".
  bool tracking = true;
  std::string server_url;
  std::string device_token;
  const Clock* clock = nullptr;  // when the beat is built; the system clock when null
};

// This tick's beat body, or nullopt when no beat is due.
std::optional<HeartbeatRequest> build_heartbeat_request(const BeatInputs& inputs);

// A beat that was built and sent this tick.
struct BeatSent {
  bool active = false;        // the beat's state was "active"
  int64_t built_at_secs = 0;  // epoch seconds when it was built
  BeatResult result;          // what came back within the wait, else "offline"
};

// Builds this tick's beat, sends it on its own thread and waits at most
// `wait` (3 s) for the result; nullopt when no beat is due this tick.
std::optional<BeatSent> run_beat(const BeatInputs& inputs);
std::optional<BeatSent> run_beat_within(const BeatInputs& inputs, std::chrono::milliseconds wait);

// Body of the beat thread: sends the beat with the shared API client and
// puts its result on `result` (dropped when nobody waits any more).
void send_heartbeat(const HeartbeatRequest& request, const std::string& server_url, const std::string& device_token,
                    const std::shared_ptr<BeatChannel>& result);

// The session shown to the service: among the probes' own working
// observations, the one of the smallest, most specific project group.
const SessionObservation* pick_primary_session(const std::vector<SessionObservation>& observations);

// The trimmed title, else the project folder's name, at most 500 characters.
std::optional<std::string> session_title(const SessionObservation& observation);

// Rank of a tool id when sessions compete (higher wins), and its name as the
// service shows it.
unsigned tool_rank(const std::string& tool);
std::string tool_display_name(const std::string& tool);

}  // namespace vantrel
