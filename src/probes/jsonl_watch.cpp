#include "probes/jsonl_watch.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/clock.h"
#include "core/file_read.h"
#include "core/utf8.h"

namespace vantrel {
namespace {


// Parses one line and hands it to the reader; a line that isn't JSON (an
// empty one included) is passed over.
void read_one_line(std::string_view raw, JsonlCursor& cursor, const LineReader& read_line) {
  const std::string text = make_valid_utf8(raw);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  LineReading reading = read_line(value);
  if (reading.role) cursor.role = std::move(reading.role);
  if (reading.cwd && !cursor.cwd) cursor.cwd = std::move(reading.cwd);
  if (reading.model) cursor.model = std::move(reading.model);
}

// Reads the complete lines appended since the cursor's offset.
void read_new_lines(const std::filesystem::path& path, JsonlCursor& cursor, const LineReader& read_line) {
  const auto bytes = read_file_part(path, cursor.offset, kTailReadMaxBytes);
  if (!bytes) return;
  size_t taken = 0;
  const size_t last_feed = bytes->rfind('\n');
  if (last_feed != std::string::npos)
    taken = last_feed + 1;
  else if (bytes->size() >= kTailReadMaxBytes)
    taken = bytes->size();  // one line longer than a whole read: give up on it
  const std::string_view chunk(bytes->data(), taken);
  size_t start = 0;
  while (start < chunk.size()) {
    size_t end = chunk.find('\n', start);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = chunk.size();
    std::string_view line = chunk.substr(start, end - start);
    if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      read_one_line(line, cursor, read_line);
    } catch (...) {
      // Another program's line: whatever goes wrong with it costs only that line.
    }
    start = end + 1;
  }
  cursor.offset += taken;
}

}  // namespace

std::vector<SessionObservation> tail_transcripts(CursorMap& cursors, const std::vector<TranscriptFile>& hits,
                                                 const std::string& tool, const LineReader& read_line,
                                                 const AssistantRoleTest& is_assistant) {
  std::unordered_set<std::string> ids;
  for (const auto& hit : hits) ids.insert(hit.id);
  for (auto it = cursors.begin(); it != cursors.end();) {
    if (ids.count(it->first) == 0)
      it = cursors.erase(it);
    else
      ++it;
  }

  std::vector<SessionObservation> observations;
  for (const auto& hit : hits) {
    const uint64_t size = hit.size;
    auto found = cursors.find(hit.id);
    if (found == cursors.end()) {
      JsonlCursor fresh;
      fresh.offset = size >= kTailFirstReadBytes ? size - kTailFirstReadBytes : 0;
      found = cursors.emplace(hit.id, std::move(fresh)).first;
    }
    JsonlCursor& cursor = found->second;

    if (cursor.previous_size && size < *cursor.previous_size) {
      // Cut or rewritten: learn it anew from its first byte.
      cursor.role.reset();
      cursor.cwd.reset();
      cursor.model.reset();
      cursor.offset = 0;
    }
    if (cursor.offset > size) cursor.offset = 0;

    const bool unchanged = cursor.previous_size && *cursor.previous_size == size;
    const bool grew = cursor.previous_size && *cursor.previous_size < size;
    cursor.previous_size = size;

    if (unchanged) {
      if (cursor.unchanged_passes < std::numeric_limits<uint32_t>::max()) ++cursor.unchanged_passes;
      if (cursor.unchanged_passes > 2) continue;
    } else {
      cursor.unchanged_passes = 0;
    }

    if (size > cursor.offset) read_new_lines(hit.path, cursor, read_line);

    SessionState state = SessionState::Running;
    if (!unchanged)
      state = SessionState::Working;
    else if (cursor.role && is_assistant(*cursor.role))
      state = SessionState::WaitingUser;

    SessionObservation obs;
    obs.tool = tool;
    obs.external_id = hit.id;
    obs.project_path = cursor.cwd;
    obs.model = cursor.model;
    obs.source = "probe";
    obs.working = grew;
    obs.state = state;
    observations.push_back(std::move(obs));
  }
  return observations;
}

std::vector<std::filesystem::path> FolderCache::cached_folders(const Clock& clock, const Discovery& discover) {
  auto state = state_.lock();
  const int64_t now = clock.mono_ns();
  const bool due = !state->built_at_mono_ns ||
                   (now >= *state->built_at_mono_ns &&
                    now - *state->built_at_mono_ns >= kFolderCacheRefreshSec * kNsPerSec);
  if (due) {
    state->folders = discover();
    state->built_at_mono_ns = clock.mono_ns();
  }
  return state->folders;
}

std::vector<TranscriptFile> walk_transcript_folders(const std::vector<std::filesystem::path>& folders,
                                                    uint32_t max_depth, const Clock& clock) {
  std::vector<TranscriptFile> hits;
  for (const auto& folder : folders) walk_transcripts(folder, 0, max_depth, clock.wall_ns(), std::nullopt, false, hits);
  return hits;
}

TranscriptTreeProbe::TranscriptTreeProbe(std::string name, std::optional<std::filesystem::path> root,
                                         uint32_t discovery_depth, LineReader read_line,
                                         AssistantRoleTest is_assistant, const Clock& clock)
    : name_(std::move(name)),
      root_(std::move(root)),
      discovery_depth_(discovery_depth),
      read_line_(std::move(read_line)),
      is_assistant_(std::move(is_assistant)),
      clock_(clock) {}

bool TranscriptTreeProbe::available() { return root_ && is_directory_following_links(*root_); }

std::vector<SessionObservation> TranscriptTreeProbe::scan() {
  std::vector<TranscriptFile> hits;
  if (root_) {
    const auto folders =
        folder_cache_.cached_folders(clock_, [&] { return find_transcript_dirs(*root_, discovery_depth_, clock_); });
    hits = dedupe_by_key(walk_transcript_folders(folders, 0, clock_));
  }
  return tail_transcripts(cursors_, hits, name_, read_line_, is_assistant_);
}

const nlohmann::json* json_member(const nlohmann::json* value, const char* key) {
  return value ? json_member(*value, key) : nullptr;
}

std::optional<std::string> json_string(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace vantrel
