// The Claude Code transcripts of tests/data/claude_code, each as one version
// of Claude Code writes them, replayed into a HOME a few lines at a time the
// way Claude Code appends them, and what they count: every reply once, by
// its message id and request id, with the largest usage any of its lines or
// copies carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// Fixture transcripts, by their path below tests/data/claude_code. The
// first folder names the version; below it is what Claude Code keeps below
// ~/.claude/projects.
namespace claude_fixtures {
// 2.1.39: a session whose Task subagent and compaction call have their own
// transcripts in <session>/subagents/, the subagent's replies also copied
// into the session's transcript as "agent_progress" lines.
inline constexpr const char* kShopSession = "c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f";
inline constexpr const char* kShop =
    "claude-code-2.1.39/-home-dev-src-shop/c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f.jsonl";
inline constexpr const char* kShopAgent =
    "claude-code-2.1.39/-home-dev-src-shop/c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f/subagents/agent-a5c81f2.jsonl";
inline constexpr const char* kShopCompaction =
    "claude-code-2.1.39/-home-dev-src-shop/c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f/subagents/"
    "agent-acompact-3b9e07.jsonl";
// 1.0.95: a Task subagent's lines inline, marked "isSidechain": true.
inline constexpr const char* kApiSession = "9b8a7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
inline constexpr const char* kApi = "claude-code-1.0.95/-home-dev-src-api/9b8a7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d.jsonl";
// 2.0.76: a plain session; line 5 is the second line of its second reply.
inline constexpr const char* kDocsSession = "4e5f6a7b-8c9d-4e0f-a1b2-c3d4e5f6a7b8";
inline constexpr const char* kDocs =
    "claude-code-2.0.76/-home-dev-src-docs/4e5f6a7b-8c9d-4e0f-a1b2-c3d4e5f6a7b8.jsonl";
}  // namespace claude_fixtures

// A fixture file's lines [from, to) (to cut at its end).
struct ClaudeLines {
  std::string fixture;
  size_t from = 0;
  size_t to = SIZE_MAX;
};

// Line `index` (from 0) of a fixture, without its line feed.
std::string claude_fixture_line(const std::string& fixture, size_t index);

// Where a fixture lands below `home`: .claude/projects/<its path less the
// version folder>.
std::filesystem::path claude_fixture_target(const std::filesystem::path& home, const std::string& fixture);

// Appends the lines to their file below `home` (folders made as needed) and,
// when given, stamps it with `mtime_ns`.
void replay_claude_lines(const std::filesystem::path& home, const ClaudeLines& lines,
                         std::optional<int64_t> mtime_ns = std::nullopt);

// The tokens of these lines counted once per reply with its largest usage
// (input + output + cache creation + cache read), a subagent's reply copied
// into an "agent_progress" line being the same reply; read with nlohmann.
uint64_t claude_tokens_once_per_reply(const std::vector<ClaudeLines>& parts);

}  // namespace vantrel::testing
