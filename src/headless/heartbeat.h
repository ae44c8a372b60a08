// The headless heartbeat as the run loop sees it: which observed session is
// shown to the service, and one beat per tick whose reply carries the
// service's commands.
//
// This build sends no beat yet: run_beat decides that no beat is due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/heartbeat.h"
#include "probes/probe.h"

namespace vantrel {

// What a beat hands back: the reply's commands in reply order, or one of the
// outcome codes "offline", "unpaired", "signed_out", "server".
struct BeatResult {
  std::optional<std::vector<Command>> commands;  // Command: core/heartbeat.h
  std::string outcome;
};

// What the loop gives this tick's beat.
struct BeatInputs {
  const std::vector<SessionObservation>* observations = nullptr;
  const std::vector<std::string>* done = nullptr;  // command ids to acknowledge
  bool last_beat_active = false;
  std::string server_url;
  std::string device_token;
};

// A beat that was built and sent this tick.
struct BeatSent {
  bool active = false;       // the beat's state was "active"
  int64_t built_at_secs = 0;  // epoch seconds when it was built
  BeatResult result;         // what came back within the wait, else "offline"
};

// Builds this tick's beat, sends it on its own thread and waits at most 3 s
// for the result; nullopt when no beat is due this tick.
std::optional<BeatSent> run_beat(const BeatInputs& inputs);

// The session shown to the service: among the probes' own working
// observations, the one of the smallest, most specific project group.
const SessionObservation* pick_primary_session(const std::vector<SessionObservation>& observations);

// Rank of a tool id when sessions compete (higher wins).
unsigned tool_rank(const std::string& tool);

}  // namespace vantrel
