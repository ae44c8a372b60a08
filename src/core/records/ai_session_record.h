// The outgoing record of one finished AI session, its JSON form and the
// bounded buffer in which records wait for upload.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/owned_mutex.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace vantrel {

struct AiSessionOut {
  std::string tool;
  std::string start;  // RFC 3339, UTC
  std::string end;
  uint64_t working_sec = 0;
  uint64_t waiting_sec = 0;
  uint64_t stalled_sec = 0;
  std::string source;
  std::string external_id;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<uint64_t> tokens;
  std::optional<double> cost_usd;
  std::optional<std::string> title;

  bool operator==(const AiSessionOut&) const = default;
};

// The ai_sessions buffer: oldest first.
using AiSessionBuffer = std::deque<AiSessionOut>;
using SharedAiSessions = Guarded<AiSessionBuffer>;

// Most records the buffer keeps after an append; the oldest go first.
inline constexpr size_t kAiSessionBufferCap = 10000;

// The wire object: keys in fixed order, optional keys left out when absent,
// a cost that is held but not finite written as null.
ojson ai_session_to_json(const AiSessionOut& record);

// Adds the member `key`: [records...] to the object `obj`.
void write_ai_sessions(ojson& obj, std::string_view key, const std::vector<AiSessionOut>& records);
void write_ai_sessions(ojson& obj, std::string_view key, const AiSessionBuffer& records);

// Reads one record strictly: an object (any key order, unknown keys skipped,
// repeated keys refused) or an array of all thirteen values in key order.
Result<AiSessionOut> deserialize_ai_session_out(const ojson& value);

// Whether `a` is a later state than `b` of one session (the same tool,
// external id and start): the later end, then the larger counters (working,
// waiting, stalled seconds, tokens, cost). A session only grows, so of two
// copies that met in any order the later is kept and none is turned back;
// copies equal in all of these are told apart by their text, so the choice
// never depends on which came first.
bool ai_session_is_later(const AiSessionOut& a, const AiSessionOut& b);

// Appends `records` behind those waiting, then drops the oldest beyond the
// cap, logging how many went.
void push_ai_sessions(SharedAiSessions& buffer, std::vector<AiSessionOut> records);

}  // namespace vantrel
