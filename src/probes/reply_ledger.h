// What has been counted of each reply of one Claude Code session. One reply
// is written as a line per content block, each repeating the reply's usage
// so far, and a subagent's reply is also copied into its session's
// transcript: a reply counts once, with the largest figure any of its lines
// or copies carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel {

class ReplyLedger {
 public:
  // Adds to the totals what this line of a reply, read at `met_ns` (the
  // probe pass's monotonic time, one value for every line of a pass),
  // carries beyond what was counted of the reply before; a line without
  // either id counts whole.
  void add(const std::optional<std::string>& message_id, const std::optional<std::string>& request_id,
           uint64_t tokens, double cost, int64_t met_ns, uint64_t& total_tokens, double& total_cost);

  // Forgets the replies last met before `met_ns`. The caller keeps every
  // reply whose other lines may still come: a reply's lines carry no end
  // mark, so that is a span of time since it was last met, and longer
  // while a transcript is read behind.
  void forget_met_before(int64_t met_ns);

  size_t size() const { return counted_.size(); }

 private:
  struct Counted {
    uint64_t tokens = 0;
    double cost = 0.0;
    int64_t met_ns = 0;  // the last pass that met the reply
  };
  std::unordered_map<uint64_t, Counted> counted_;  // by a hash of the two ids
  // The keys met in each pass, oldest pass first; a key is in the bucket
  // of every pass that met it, and is forgotten with the bucket of its last.
  std::deque<std::pair<int64_t, std::vector<uint64_t>>> met_;
};

}  // namespace vantrel
