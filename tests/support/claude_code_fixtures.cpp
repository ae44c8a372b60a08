#include "support/claude_code_fixtures.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_files.h"

namespace vantrel::testing {

namespace {

std::vector<std::string> fixture_lines(const std::string& fixture) {
  std::ifstream in(std::filesystem::path(VANTREL_TEST_DATA_DIR) / "claude_code" / fixture, std::ios::binary);
  EXPECT_TRUE(in.good()) << fixture;
  std::stringstream text;
  text << in.rdbuf();
  return split_lines(text.str());
}

uint64_t usage_sum(const nlohmann::json& usage) {
  uint64_t sum = 0;
  for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
    if (usage.contains(key) && usage[key].is_number_unsigned()) sum += usage[key].get<uint64_t>();
  return sum;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

}  // namespace

std::string claude_fixture_line(const std::string& fixture, size_t index) {
  const auto lines = fixture_lines(fixture);
  EXPECT_LT(index, lines.size()) << fixture;
  if (index >= lines.size()) return {};
  std::string line = lines[index];
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::filesystem::path claude_fixture_target(const std::filesystem::path& home, const std::string& fixture) {
  const std::string below_version = fixture.substr(fixture.find('/') + 1);
  return home / ".claude" / "projects" / below_version;
}

void replay_claude_lines(const std::filesystem::path& home, const ClaudeLines& lines, std::optional<int64_t> mtime_ns) {
  const auto all = fixture_lines(lines.fixture);
  std::string text;
  for (size_t i = lines.from; i < std::min(lines.to, all.size()); ++i) text += all[i] + "\n";
  const auto target = claude_fixture_target(home, lines.fixture);
  std::filesystem::create_directories(target.parent_path());
  append_file(target, text);
  if (mtime_ns) set_mtime_ns(target, *mtime_ns);
}

uint64_t claude_tokens_once_per_reply(const std::vector<ClaudeLines>& parts) {
  std::map<std::pair<std::string, std::string>, uint64_t> largest;
  uint64_t without_ids = 0;
  auto take = [&](const std::string& message_id, const std::string& request_id, const nlohmann::json& usage) {
    const uint64_t tokens = usage_sum(usage);
    if (message_id.empty() && request_id.empty()) {
      without_ids += tokens;
      return;
    }
    uint64_t& best = largest[{message_id, request_id}];
    best = std::max(best, tokens);
  };
  for (const ClaudeLines& part : parts) {
    const auto all = fixture_lines(part.fixture);
    for (size_t i = part.from; i < std::min(part.to, all.size()); ++i) {
      const auto line = nlohmann::json::parse(all[i]);
      if (line.contains("message") && line["message"].is_object() && line["message"].contains("usage"))
        take(text_or_empty(line["message"], "id"), text_or_empty(line, "requestId"), line["message"]["usage"]);
      if (!line.contains("data") || !line["data"].is_object() || text_or_empty(line["data"], "type") != "agent_progress")
        continue;
      const auto& copied = line["data"]["message"];
      if (copied.contains("message") && copied["message"].contains("usage"))
        take(text_or_empty(copied["message"], "id"), text_or_empty(copied, "requestId"), copied["message"]["usage"]);
    }
  }
  uint64_t sum = without_ids;
  for (const auto& [key, tokens] : largest) sum += tokens;
  return sum;
}

}  // namespace vantrel::testing
