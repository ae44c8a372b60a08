// Incremental reading of JSON Lines transcripts, shared by the probes of
// assistants that append one JSON value per line: a folder list rebuilt at
// most every five minutes, a cursor per transcript, reading of appended
// lines only, and one rule from "did it change, who spoke last" to a state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/owned_mutex.h"
#include "probes/probe.h"
#include "probes/transcript_search.h"

namespace vantrel {

// Longest read of one transcript in one pass, and how far back a transcript
// met for the first time is read.
inline constexpr uint64_t kTailReadMaxBytes = 1'048'576;
inline constexpr uint64_t kTailFirstReadBytes = 65'536;
// Age at which a cached folder list is rebuilt.
inline constexpr int64_t kFolderCacheRefreshSec = 300;

// What is known of one watched transcript.
struct JsonlCursor {
  std::optional<uint64_t> previous_size;  // absent for a cursor made in this pass
  std::optional<std::string> role;        // of the last line that gave one
  std::optional<std::string> cwd;         // the first working folder a line gave
  std::optional<std::string> model;       // of the last line that gave one
  uint64_t offset = 0;                    // read up to here
  uint32_t unchanged_passes = 0;          // consecutive passes without a size change
};

// Transcript id -> cursor; holds exactly the transcripts of the latest pass.
using CursorMap = std::unordered_map<std::string, JsonlCursor>;

// What a probe reads from one parsed line.
struct LineReading {
  std::optional<std::string> role;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
};

// Must not throw; gets every value that parsed, of any JSON type.
using LineReader = std::function<LineReading(const nlohmann::json& line)>;
using AssistantRoleTest = std::function<bool(const std::string& role)>;

// One pass over this pass's hits, in order: at most one observation per hit.
// Cursors of transcripts not among the hits are dropped.
std::vector<SessionObservation> tail_transcripts(CursorMap& cursors, const std::vector<TranscriptFile>& hits,
                                                 const std::string& tool, const LineReader& read_line,
                                                 const AssistantRoleTest& is_assistant);

// A folder list rebuilt at most every 300 s on the monotonic clock.
class FolderCache {
 public:
  using Discovery = std::function<std::vector<std::filesystem::path>()>;

  // A copy of the list, rebuilt first (under the lock) when it is due: never
  // built, or 300 s or more old. A clock reading before the build time is
  // not due.
  std::vector<std::filesystem::path> cached_folders(const Clock& clock, const Discovery& discover);

 private:
  struct State {
    std::vector<std::filesystem::path> folders;
    std::optional<int64_t> built_at_mono_ns;
  };
  Guarded<State> state_;
};

// Walks each folder in order (no exact name, hidden folders entered), with
// the wall-clock now taken afresh before each walk, and concatenates the hits.
std::vector<TranscriptFile> walk_transcript_folders(const std::vector<std::filesystem::path>& folders,
                                                    uint32_t max_depth, const Clock& clock);

// A probe whose transcripts lie in folders found below one root: the
// folders (cached, rediscovered with find_transcript_dirs to
// `discovery_depth`) are walked for their own files, the hits deduplicated
// and tailed. Without a root it is never available and finds nothing.
class TranscriptTreeProbe : public Probe {
 public:
  TranscriptTreeProbe(std::string name, std::optional<std::filesystem::path> root, uint32_t discovery_depth,
                      LineReader read_line, AssistantRoleTest is_assistant, const Clock& clock);
  std::string name() const override { return name_; }
  bool available() override;
  std::vector<SessionObservation> scan() override;

 private:
  std::string name_;
  std::optional<std::filesystem::path> root_;
  uint32_t discovery_depth_;
  LineReader read_line_;
  AssistantRoleTest is_assistant_;
  const Clock& clock_;
  CursorMap cursors_;
  FolderCache folder_cache_;
};

// The member `key` of an object, or nullptr (also for a value that is no object).
const nlohmann::json* json_member(const nlohmann::json& value, const char* key);
const nlohmann::json* json_member(const nlohmann::json* value, const char* key);
// The value when it is a string.
std::optional<std::string> json_string(const nlohmann::json* value);

}  // namespace vantrel
