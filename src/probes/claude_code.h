// The Claude Code probe: one observation per transcript below
// ~/.claude/projects/<project>/<session>.jsonl written to within 600 s.
// Reads only what was appended since the previous pass (a transcript met
// for the first time from its last 64 KiB), at most 1 MiB per pass. Both
// folder levels are looked at on every pass; a folder whose metadata shows
// it unchanged since a settled listing is not listed again.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "probes/probe.h"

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
  // reply's usage and cost: message.id and requestId tell its lines apart
  // from the next reply's. Only strings.
  std::optional<std::string> message_id;
  std::optional<std::string> request_id;
};

// Parses one line of raw bytes; false when it is no transcript record
// (also when nested deeper than 128 levels). Invalid UTF-8 in the texts
// kept reads as U+FFFD.
bool read_claude_line(std::string_view line, ClaudeLine& out);

class ClaudeCodeProbe final : public Probe {
 public:
  // `settle_ns`: how long a folder must have been unchanged before its
  // listing is trusted again on its metadata alone (longer than the
  // coarsest file-system time stamps).
  ClaudeCodeProbe(std::optional<std::filesystem::path> root, const Clock& clock,
                  int64_t settle_ns = 3'000'000'000);
  ~ClaudeCodeProbe() override;

  std::string name() const override { return "claude-code"; }
  bool available() override;
  std::vector<SessionObservation> scan() override;

  // For measurements and tests: bytes read from transcripts and folders
  // listed since construction.
  uint64_t bytes_read() const { return bytes_read_; }
  uint64_t folders_listed() const { return folders_listed_; }

 private:
  struct Cursor {
    std::optional<std::string> role;
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    uint64_t offset = 0;
    uint64_t last_size = 0;
    // The replies whose usage was counted lately (message id, request id),
    // newest last, so a reply's later lines, in this pass or the next, add
    // nothing again.
    std::deque<std::pair<std::string, std::string>> counted_replies;
  };
  struct Recent {
    uint32_t id;  // index into paths_
    uint64_t size;
  };
  // What identifies a folder's state: a listing made while the folder had
  // this stamp (and had been settled for a while) is still its listing.
  struct FolderStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
  };
  struct Folder {
    FolderStamp stamp;
    bool settled = false;
    std::vector<uint32_t> ids;  // its transcripts, in listing order
  };

  // Appends the ids of every transcript two levels below the root, in
  // listing order; false when the root can't be listed. `fresh` forgets
  // every remembered listing first.
  bool list_transcripts(bool fresh, std::vector<uint32_t>& out);
  uint32_t intern(std::string_view path);
  // Reads what is new from `cursor.offset`; adds the lines' tokens and cost
  // (when `count`) to the totals.
  void read_new_lines(const std::string& path, Cursor& cursor, bool count, uint64_t& tokens, double& cost);

  std::optional<std::string> root_;
  const Clock& clock_;
  const int64_t settle_ns_;

  // Listings remembered between passes; rebuilt from scratch on every full
  // check. Paths are numbered so that the per-pass bookkeeping is by index.
  std::optional<FolderStamp> root_stamp_;
  bool root_settled_ = false;
  std::vector<std::string> root_names_;
  std::unordered_map<std::string, Folder> folders_;
  std::deque<std::string> paths_;  // by id; stays put, so path_ids_ can view it
  std::unordered_map<std::string_view, uint32_t> path_ids_;

  std::vector<uint8_t> known_;   // by id: listed since the last full check
  std::vector<uint8_t> active_;  // by id: recent on the previous pass
  std::optional<int64_t> last_full_check_mono_ns_;
  std::unordered_map<std::string, Cursor> sessions_;
  std::unique_ptr<char[]> buffer_;
  uint64_t bytes_read_ = 0;
  uint64_t folders_listed_ = 0;
};

}  // namespace vantrel
