#include "probes/reply_ledger.h"

#include <string_view>

#include "probes/session_table.h"

namespace vantrel {
namespace {

// FNV-1a over both ids, a zero byte between them.
uint64_t reply_key(const std::optional<std::string>& message_id, const std::optional<std::string>& request_id) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(message_id.value_or(""));
  mix(std::string_view("\0", 1));
  mix(request_id.value_or(""));
  return h;
}

}  // namespace

void ReplyLedger::add(const std::optional<std::string>& message_id, const std::optional<std::string>& request_id,
                      uint64_t tokens, double cost, int64_t met_ns, uint64_t& total_tokens, double& total_cost) {
  if (!message_id && !request_id) {
    total_tokens = add_saturating(total_tokens, tokens);
    total_cost = add_cost(total_cost, cost);
    return;
  }
  const uint64_t key = reply_key(message_id, request_id);
  auto [it, fresh] = counted_.try_emplace(key);
  Counted& counted = it->second;
  if (fresh || counted.met_ns != met_ns) {
    counted.met_ns = met_ns;
    if (met_.empty() || met_.back().first != met_ns) met_.emplace_back(met_ns, std::vector<uint64_t>{});
    met_.back().second.push_back(key);
  }
  if (tokens > counted.tokens) {
    total_tokens = add_saturating(total_tokens, tokens - counted.tokens);
    counted.tokens = tokens;
  }
  if (cost > counted.cost) {
    total_cost = add_cost(total_cost, cost - counted.cost);
    counted.cost = cost;
  }
}

void ReplyLedger::forget_met_before(int64_t met_ns) {
  while (!met_.empty() && met_.front().first < met_ns) {
    for (uint64_t key : met_.front().second) {
      auto it = counted_.find(key);
      if (it != counted_.end() && it->second.met_ns < met_ns) counted_.erase(it);
    }
    met_.pop_front();
  }
}

}  // namespace vantrel
