// The program's one log: standard error and agent.log in the data directory.
#pragma once

#include <string_view>

namespace vantrel {

inline constexpr long long kLogCutBytes = 1048576;

// Writes "[agent] {message}" to standard error and "{time} {message}" to
// agent.log (deleted first when larger than 1 MiB). Never fails.
void agent_log(std::string_view message);

}  // namespace vantrel
