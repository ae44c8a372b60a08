// One line of a Claude Code transcript: the few facts the probe needs of
// it, read without building a document of the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// What one transcript line tells, when it is a JSON object of the known
// shape (a repeated known key or a wrong type for "message" or "usage"
// makes it no line at all).
struct ClaudeLine {
  std::optional<std::string> role;  // message.role, else type; only strings
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  uint64_t tokens = 0;  // the four usage counts, saturating
  double cost_usd = 0.0;
  // One reply is written as a line per content block, each repeating the
  // reply's usage so far (the last line has the final figure): message.id
  // and requestId tell its lines apart from the next reply's. Only strings.
  std::optional<std::string> message_id;
  std::optional<std::string> request_id;
  // "isSidechain": true, a subagent's line written into the session's own
  // transcript (older versions): its model and role are not the session's.
  bool sidechain = false;
  // A subagent's reply copied into its session's transcript (a "progress"
  // line whose data is of type "agent_progress"): the usage and ids of
  // data.message.message and data.message.requestId.
  struct Copied {
    std::optional<std::string> message_id;
    std::optional<std::string> request_id;
    uint64_t tokens = 0;
  };
  std::optional<Copied> copied;
};

// Parses one line of raw bytes; false when it is no transcript record
// (also when nested deeper than 128 levels). Invalid UTF-8 in the texts
// kept reads as U+FFFD.
bool read_claude_line(std::string_view line, ClaudeLine& out);

}  // namespace vantrel
