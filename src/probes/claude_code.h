// The Claude Code probe: one observation per transcript below
// ~/.claude/projects/<project>/<session>.jsonl written to within 600 s, its
// subagents' transcripts (<project>/<session>/subagents/*.jsonl) counted
// with it. Reads only what was appended since the previous pass, at most
// 1 MiB per pass; a transcript met for the first time is read from its last
// 64 KiB without counting, unless it did not exist at the previous pass
// (then it is read from its first byte and counted). Every folder level is
// looked at on every pass; a folder whose metadata shows it unchanged since
// a settled listing is not listed again.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "probes/claude_line.h"
#include "probes/reply_ledger.h"
#include "probes/probe.h"

namespace vantrel {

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
  // One transcript file of a session: its own transcript or a subagent's.
  struct FileCursor {
    uint64_t offset = 0;
    uint64_t last_size = 0;
    uint64_t seen_pass = 0;  // the last pass that found it recent
    // The pass before the first since which it has had unread bytes; none:
    // read to its end.
    std::optional<int64_t> behind_from_ns;
  };
  // One session, keyed by its id: the facts of its own transcript (a
  // subagent's files and lines name neither role nor model), the reading
  // position of each of its files and what was counted of its replies.
  struct Session {
    std::optional<std::string> role;
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    std::vector<std::pair<uint32_t, FileCursor>> files;  // by path id; a few at most
    ReplyLedger replies;
  };
  struct Recent {
    uint32_t id;  // index into paths_
    uint64_t size;
    bool created;  // not there at the previous pass: counted from its first byte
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
    // Entries that may be session folders (holding "subagents"), sorted.
    std::vector<std::string> session_dirs;
    // Of those, the ones its previous listing did not hold (sorted), and
    // the pass that made this listing.
    std::vector<std::string> appeared;
    uint64_t listed_pass = 0;
  };

  // Appends the ids of every transcript two levels below the root (open
  // as `root_fd`), in listing order; false when the root can't be listed.
  // `fresh` forgets every remembered listing first. `complete` is cleared
  // when some folder could not be listed.
  bool list_transcripts(bool fresh, int root_fd, std::vector<uint32_t>& out, bool& complete);
  // Appends to `recent` (which holds the recent transcripts of sessions'
  // own) the recent subagent transcripts of the session folders worth a
  // look in this pass.
  void look_at_subagents(int root_fd, bool full, std::vector<Recent>& recent, bool& complete);
  // The listing of one folder, from the cache while its stamp shows it
  // unchanged since a settled listing; null when it can't be opened.
  const Folder* list_folder(int root_fd, const std::string& relative, bool subagents, bool& complete);
  uint32_t intern(std::string_view path, bool subagent);
  // After a full check: once most paths of the table were not listed, they
  // are forgotten and the rest renumbered (the sessions' files with them).
  void forget_unlisted();
  // Reads what is new from `file.offset`; adds the tokens and cost of the
  // lines' replies (when `count`) to the totals.
  void read_new_lines(const std::string& path, bool subagent, Session& session, FileCursor& file, bool count,
                      uint64_t& tokens, double& cost);

  std::optional<std::string> root_;
  const Clock& clock_;
  const int64_t settle_ns_;

  // Listings remembered between passes; rebuilt from scratch on every full
  // check. Paths are numbered so that the per-pass bookkeeping is by index.
  std::optional<FolderStamp> root_stamp_;
  bool root_settled_ = false;
  std::vector<std::string> root_names_;
  std::unordered_map<std::string, Folder> folders_;
  // The listings a full check or a renumbering set aside, kept for one pass
  // to tell which session folders are new.
  std::unordered_map<std::string, Folder> retired_folders_;
  std::deque<std::string> paths_;  // by id; stays put, so path_ids_ can view it
  std::unordered_map<std::string_view, uint32_t> path_ids_;
  std::vector<uint8_t> subagent_;      // by id: a subagent's transcript
  std::vector<uint64_t> listed_pass_;  // by id: the last pass that listed it
  std::vector<uint32_t> project_of_;   // by id: its project folder's place in root_names_ (own transcripts)
  std::vector<const Folder*> projects_;  // this pass's project listings, by place in root_names_

  std::vector<uint8_t> known_;   // by id: listed since the last full check
  std::vector<uint8_t> active_;  // by id: recent on the previous pass
  std::optional<int64_t> last_full_check_mono_ns_;
  uint64_t pass_ = 0;
  int64_t pass_mono_ns_ = 0;  // the monotonic time of the latest pass
  // Whether the previous pass listed every folder: only then is a
  // transcript missing from its listing one that did not exist.
  bool previous_listing_complete_ = false;
  std::unordered_map<std::string, Session> sessions_;
  // Session folders ("<project>/<session>") the previous pass looked into,
  // and those of them whose subagents were recent.
  std::unordered_set<std::string> previous_pass_looked_;
  std::unordered_set<std::string> active_session_dirs_;
  std::unique_ptr<char[]> buffer_;
  uint64_t bytes_read_ = 0;
  uint64_t folders_listed_ = 0;
};

}  // namespace vantrel
