// What every AI-tool probe and every other source of AI-session sightings
// shares: the sighting itself and the probe interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel {

// How active a sighted session is; lower is more active.
enum class SessionState : uint8_t { Working = 0, WaitingUser = 1, Running = 2 };

const char* session_state_name(SessionState state);  // "Working", "WaitingUser", "Running"

// One sighting of an AI session in one pass.
struct SessionObservation {
  std::optional<uint64_t> elapsed_sec;  // measured by the source itself (browser extension)
  std::string tool;
  std::string external_id;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::string source = "probe";  // "probe", "screen", "process" or "extension"
  uint64_t tokens = 0;           // new since the source's previous report
  double cost_usd = 0.0;         // new since the source's previous report
  bool working = false;
  SessionState state = SessionState::Running;
};

// One AI-tool probe. Only the probe thread calls it, one call at a time;
// a probe never fails, never logs and never writes another program's files.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::string name() const = 0;
  virtual bool available() = 0;
  virtual std::vector<SessionObservation> scan() = 0;
};

using ProbeList = std::vector<std::unique_ptr<Probe>>;

// For probes that only see a file's size: the size each id had on the
// previous pass, growth meaning the assistant is at work.
class SizeWatch {
 public:
  // Records `size` for `id` and sets the sighting's working flag and state:
  // Working when met for the first time or grown (working only when grown),
  // else Running.
  void observe(const std::string& id, uint64_t size, SessionObservation& obs);
  // Forgets the ids not observed since the previous end of a pass.
  void end_pass();

 private:
  std::unordered_map<std::string, uint64_t> sizes_;
  std::unordered_set<std::string> seen_;
};

}  // namespace vantrel
