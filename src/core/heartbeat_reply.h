// The heartbeat reply as both programs read it: the server's commands
// (core/heartbeat.h) and its pending project question, with strict readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/heartbeat.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace vantrel {

// A few commands and a prompt: a heartbeat reply larger than this is refused.
inline constexpr size_t kHeartbeatReplyMaxBytes = 1048576;

// The service asks whether the folder `name` is to be tracked as a project.
struct ProjectPrompt {
  std::string id;
  std::string name;

  bool operator==(const ProjectPrompt&) const = default;
};

struct HeartbeatResponse {
  std::vector<Command> commands;  // required
  std::optional<ProjectPrompt> prompt;  // absent and null alike
};

// Strict readers: a repeated or missing required member or a wrong type
// fails, and so does one malformed command.
Result<std::optional<ProjectPrompt>> deserialize_project_prompt(const ojson& value);
Result<HeartbeatResponse> deserialize_heartbeat_response(const ojson& value);
// The same from the reply body's text.
Result<HeartbeatResponse> parse_heartbeat_response(std::string_view body);

}  // namespace vantrel
