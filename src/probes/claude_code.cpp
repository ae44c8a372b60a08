#include "probes/claude_code.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "core/file_read.h"
#include "core/utf8.h"
#include "probes/registry.h"
#include "probes/session_table.h"
#include "probes/transcript_search.h"

namespace vantrel {

namespace {

constexpr uint64_t kFirstReadBytes = 65'536;
constexpr size_t kMaxReadBytes = 1'048'576;
constexpr int64_t kRecentNs = 600'000'000'000;
constexpr int64_t kFullCheckNs = 120'000'000'000;
// How long a reply is remembered since its last line was read. Claude Code
// writes a line per content block as each finishes streaming, minutes apart
// around a long tool call, and marks no line as the reply's last.
constexpr int64_t kReplyMemoryNs = 600'000'000'000;
constexpr std::string_view kSubagents = "subagents";

// The session a collected path belongs to: a transcript's file stem, a
// subagent transcript's session folder (<session>/subagents/<file>).
std::string session_id_of(std::string_view path, bool subagent) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (subagent) {
    std::string_view folder = path.substr(0, slash - kSubagents.size() - 1);
    name = folder.substr(folder.rfind('/') + 1);
  } else {
    name.remove_suffix(6);  // ".jsonl"
  }
  return is_valid_utf8(name) ? std::string(name) : make_valid_utf8(name);
}

bool time_ns(const timespec& ts, int64_t& out) {
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (ts.tv_sec > kMaxSecs || ts.tv_sec < -kMaxSecs) return false;
  out = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return true;
}

// Whether `needle` (two bytes or more) occurs in `text`: candidates are
// found by their first two bytes, many positions at a time.
bool contains(std::string_view text, std::string_view needle) {
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  const size_t n = needle.size();
  if (text.size() < n) return false;
  const char* const last = end - n;  // the last position a match can start at
  auto matches_at = [&](const char* at) { return std::memcmp(at + 2, needle.data() + 2, n - 2) == 0; };
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  while (last - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      if (matches_at(p + __builtin_ctz(mask))) return true;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p <= last; ++p)
    if (p[0] == needle[0] && p[1] == needle[1] && matches_at(p)) return true;
  return false;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names in a folder, in listing order, with the type the listing
// reports; an error ends the listing with the names read before it.
void read_names(int fd, std::vector<std::string>& names, std::vector<unsigned char>* types = nullptr) {
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      if (!is_dot_entry(entry->d_name)) {
        names.emplace_back(entry->d_name);
        if (types != nullptr) types->push_back(entry->d_type);
      }
      at += entry->d_reclen;
    }
  }
}

}  // namespace

ClaudeCodeProbe::ClaudeCodeProbe(std::optional<std::filesystem::path> root, const Clock& clock, int64_t settle_ns)
    : clock_(clock), settle_ns_(settle_ns) {
  if (root) root_ = root->string();
}

ClaudeCodeProbe::~ClaudeCodeProbe() = default;

bool ClaudeCodeProbe::available() {
  if (!root_) return false;
  struct stat st;
  return ::stat(root_->c_str(), &st) == 0;
}

uint32_t ClaudeCodeProbe::intern(std::string_view path, bool subagent) {
  auto found = path_ids_.find(path);
  if (found != path_ids_.end()) return found->second;
  const auto id = static_cast<uint32_t>(paths_.size());
  paths_.emplace_back(path);
  path_ids_.emplace(paths_.back(), id);
  known_.push_back(0);
  active_.push_back(0);
  subagent_.push_back(subagent ? 1 : 0);
  listed_pass_.push_back(0);
  project_of_.push_back(0);
  return id;
}

namespace {

// What identifies a folder's state; false when its times can't be held.
template <class Stamp>
bool stamp_of(const struct stat& st, Stamp& stamp) {
  stamp.dev = static_cast<uint64_t>(st.st_dev);
  stamp.ino = static_cast<uint64_t>(st.st_ino);
  return time_ns(st.st_mtim, stamp.mtime_ns) && time_ns(st.st_ctim, stamp.ctime_ns);
}

// Whether a folder had been unchanged since before `before` when it was listed.
template <class Stamp>
bool settled_since(const Stamp& stamp, int64_t before) {
  return stamp.mtime_ns < before && stamp.ctime_ns < before;
}

}  // namespace

const ClaudeCodeProbe::Folder* ClaudeCodeProbe::list_folder(int root_fd, const std::string& relative,
                                                              bool subagents, bool& complete) {
  // A folder's time stamps can't tell apart changes made within one tick of
  // the file system's clock, so a listing is trusted again only once the
  // folder had been unchanged for a while when it was made. This is about
  // the file system's own times, hence the real clock.
  const int64_t settled_before = system_clock().wall_ns() - settle_ns_;
  struct stat st;
  // Only folders are listed (a link to one counts); anything else is passed over.
  if (::fstatat(root_fd, relative.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
    folders_.erase(relative);
    return nullptr;
  }
  FolderStamp stamp;
  const bool stamped = stamp_of(st, stamp);
  auto found = folders_.find(relative);
  if (stamped && found != folders_.end() && found->second.settled && found->second.stamp == stamp)
    return &found->second;
  int fd = ::openat(root_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (found != folders_.end()) folders_.erase(found);
    complete = false;
    return nullptr;
  }
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  read_names(fd, names, &types);
  ::close(fd);
  ++folders_listed_;
  Folder folder;
  folder.stamp = stamp;
  folder.settled = stamped && settled_since(stamp, settled_before);
  std::string path = *root_ + "/" + relative + "/";
  const size_t prefix = path.size();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (has_jsonl_extension(name)) {
      path.resize(prefix);
      path += name;
      folder.ids.push_back(intern(path, subagents));
    } else if (!subagents && (types[i] == DT_DIR || types[i] == DT_LNK || types[i] == DT_UNKNOWN)) {
      folder.session_dirs.push_back(name);
    }
  }
  std::sort(folder.session_dirs.begin(), folder.session_dirs.end());
  folder.listed_pass = pass_;
  const Folder* previous = found != folders_.end() ? &found->second : nullptr;
  if (previous == nullptr) {
    auto retired = retired_folders_.find(relative);
    if (retired != retired_folders_.end()) previous = &retired->second;
  }
  if (previous != nullptr)
    std::set_difference(folder.session_dirs.begin(), folder.session_dirs.end(), previous->session_dirs.begin(),
                        previous->session_dirs.end(), std::back_inserter(folder.appeared));
  return &folders_.insert_or_assign(relative, std::move(folder)).first->second;
}

bool ClaudeCodeProbe::list_transcripts(bool fresh, int root_fd, std::vector<uint32_t>& out, bool& complete) {
  if (fresh) {
    // Every folder is listed afresh; the paths keep their ids (the table is
    // compacted once deleted transcripts pile up, see forget_unlisted).
    root_stamp_.reset();
    root_names_.clear();
    if (!folders_.empty()) retired_folders_ = std::move(folders_);
    folders_.clear();
    std::fill(known_.begin(), known_.end(), 0);
  }
  if (root_fd < 0) return false;
  const int64_t settled_before = system_clock().wall_ns() - settle_ns_;
  struct stat st;
  FolderStamp stamp;
  const bool stamped = ::fstat(root_fd, &st) == 0 && stamp_of(st, stamp);
  if (!(stamped && root_stamp_ && *root_stamp_ == stamp && root_settled_)) {
    root_names_.clear();
    read_names(root_fd, root_names_);
    ++folders_listed_;
    if (stamped) {
      root_stamp_ = stamp;
      root_settled_ = settled_since(stamp, settled_before);
    } else {
      root_stamp_.reset();
    }
  }
  projects_.assign(root_names_.size(), nullptr);
  for (size_t i = 0; i < root_names_.size(); ++i) {
    const Folder* project = list_folder(root_fd, root_names_[i], false, complete);
    if (project == nullptr) continue;
    projects_[i] = project;
    out.insert(out.end(), project->ids.begin(), project->ids.end());
    for (uint32_t id : project->ids) project_of_[id] = static_cast<uint32_t>(i);
  }
  return true;
}

void ClaudeCodeProbe::look_at_subagents(int root_fd, bool full, std::vector<Recent>& recent, bool& complete) {
  // Which session folders: those of the sessions whose own transcript is
  // recent, those whose subagents were recent on the previous pass and, on
  // a full check, all. A subagent's transcript not there at the previous
  // pass is new only where its session folder was looked at then, or where
  // its session's own transcript is new.
  std::vector<std::pair<std::string, bool>> chosen;  // (project/session, its own transcript is new)
  std::unordered_set<std::string> taken;
  auto choose = [&](std::string key, bool session_created) {
    if (taken.insert(key).second) chosen.emplace_back(std::move(key), session_created);
  };
  const size_t mains = recent.size();
  for (size_t i = 0; i < mains; ++i) {
    const Folder& project = *projects_[project_of_[recent[i].id]];
    const auto& dirs = project.session_dirs;
    if (dirs.empty()) continue;
    std::string_view key = paths_[recent[i].id];  // <root>/<project>/<session>.jsonl
    key.remove_prefix(root_->size() + 1);
    key.remove_suffix(6);
    const std::string_view name = key.substr(key.find('/') + 1);
    if (!std::binary_search(dirs.begin(), dirs.end(), name)) continue;
    // A session folder missing from its project's previous complete
    // listing, beside a transcript listed then, is new with all it holds
    // (the first subagent or compaction of a session brings its folder).
    const bool folder_new = previous_listing_complete_ && project.listed_pass == pass_ &&
                            std::binary_search(project.appeared.begin(), project.appeared.end(), name);
    choose(std::string(key), recent[i].created || folder_new);
  }
  for (const std::string& key : active_session_dirs_) choose(key, false);
  if (full) {
    for (size_t i = 0; i < root_names_.size(); ++i) {
      if (projects_[i] == nullptr) continue;
      for (const std::string& name : projects_[i]->session_dirs) choose(root_names_[i] + "/" + name, false);
    }
  }

  std::unordered_set<std::string> active;
  const int64_t now = clock_.wall_ns();
  std::string relative;
  for (auto& [key, session_created] : chosen) {
    const bool looked_before = previous_pass_looked_.count(key) != 0;
    relative = key;
    relative += '/';
    relative += kSubagents;
    const Folder* agents = list_folder(root_fd, relative, true, complete);
    if (agents == nullptr) continue;
    for (uint32_t id : agents->ids) {
      const bool created =
          previous_listing_complete_ && listed_pass_[id] + 1 != pass_ && (looked_before || session_created);
      listed_pass_[id] = pass_;
      struct stat st;
      int64_t modified = 0;
      if (::stat(paths_[id].c_str(), &st) != 0 || !time_ns(st.st_mtim, modified)) continue;
      if (modified > now || now - modified > kRecentNs) continue;
      recent.push_back(Recent{id, static_cast<uint64_t>(st.st_size), created});
      active.insert(key);
    }
  }
  previous_pass_looked_ = std::move(taken);
  active_session_dirs_ = std::move(active);
  retired_folders_.clear();
}

void ClaudeCodeProbe::forget_unlisted() {
  constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
  size_t unlisted = 0;
  for (uint64_t pass : listed_pass_) unlisted += pass != pass_ ? 1 : 0;
  if (unlisted <= 64 || unlisted <= paths_.size() / 2) return;
  std::vector<uint32_t> renumbered(paths_.size(), kGone);
  std::deque<std::string> paths;
  std::unordered_map<std::string_view, uint32_t> path_ids;
  std::vector<uint8_t> known, active, subagent;
  std::vector<uint64_t> listed_pass;
  std::vector<uint32_t> project_of;
  for (uint32_t id = 0; id < paths_.size(); ++id) {
    if (listed_pass_[id] != pass_) continue;
    renumbered[id] = static_cast<uint32_t>(paths.size());
    paths.push_back(std::move(paths_[id]));
    path_ids.emplace(paths.back(), renumbered[id]);
    known.push_back(known_[id]);
    active.push_back(active_[id]);
    subagent.push_back(subagent_[id]);
    listed_pass.push_back(listed_pass_[id]);
    project_of.push_back(project_of_[id]);
  }
  paths_ = std::move(paths);
  path_ids_ = std::move(path_ids);
  known_ = std::move(known);
  active_ = std::move(active);
  subagent_ = std::move(subagent);
  listed_pass_ = std::move(listed_pass);
  project_of_ = std::move(project_of);
  // The remembered listings name the old ids: listed afresh next time
  // (their session folders still tell the next pass which are new).
  projects_.clear();
  retired_folders_ = std::move(folders_);
  folders_.clear();
  root_stamp_.reset();
  for (auto& [id, session] : sessions_) {
    std::erase_if(session.files, [&](auto& f) {
      f.first = renumbered[f.first];
      return f.first == kGone;
    });
  }
}

void ClaudeCodeProbe::read_new_lines(const std::string& path, bool subagent, Session& session, FileCursor& file,
                                     bool count, uint64_t& tokens, double& cost) {
  // Swapped for a FIFO or a device since it was listed, it is not read: a
  // pass must neither wait on a writer nor read without end.
  if (!buffer_) buffer_.reset(new char[kMaxReadBytes]);
  char* data = buffer_.get();
  const auto read = read_file_into(path, file.offset, data, kMaxReadBytes);
  if (!read) return;
  const size_t got = *read;
  bytes_read_ += got;

  const char* last_lf = static_cast<const char*>(memrchr(data, '\n', got));
  size_t taken = last_lf != nullptr ? static_cast<size_t>(last_lf - data) + 1 : (got >= kMaxReadBytes ? got : 0);
  if (taken == 0) return;

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < taken;) {
    const char* lf = static_cast<const char*>(std::memchr(data + start, '\n', taken - start));
    size_t stop = lf != nullptr ? static_cast<size_t>(lf - data) : taken;
    std::string_view line(data + start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = stop + 1;
  }

  ClaudeLine facts;
  if (count) {
    for (std::string_view line : lines) {
      if (!read_claude_line(line, facts)) continue;
      // A subagent speaks for itself: its role and model are not the session's.
      if (!subagent && !facts.sidechain) {
        if (facts.role) session.role = std::move(facts.role);
        if (facts.model) session.model = std::move(facts.model);
      }
      if (!session.cwd && facts.cwd) session.cwd = std::move(facts.cwd);
      session.replies.add(facts.message_id, facts.request_id, facts.tokens, facts.cost_usd, pass_mono_ns_, tokens,
                          cost);
      if (facts.copied)
        session.replies.add(facts.copied->message_id, facts.copied->request_id, facts.copied->tokens, 0.0,
                            pass_mono_ns_, tokens, cost);
    }
  } else {
    // The totals of these lines don't count, so only the facts that survive
    // them are looked for: the last role and model, the first folder. A
    // line can name a key only if it holds the key's text or a \u escape,
    // so other lines needn't be parsed for it.
    auto may_name = [](std::string_view line, std::string_view quoted_key) {
      return contains(line, quoted_key) || contains(line, "\\u");
    };
    bool need_role = !subagent, need_model = !subagent;
    for (size_t i = lines.size(); i-- > 0 && (need_role || need_model);) {
      if (!need_role && !may_name(lines[i], "\"model\"")) continue;
      if (!read_claude_line(lines[i], facts) || facts.sidechain) continue;
      if (need_role && facts.role) {
        session.role = std::move(facts.role);
        need_role = false;
      }
      if (need_model && facts.model) {
        session.model = std::move(facts.model);
        need_model = false;
      }
    }
    for (size_t i = 0; i < lines.size() && !session.cwd; ++i) {
      if (!may_name(lines[i], "\"cwd\"")) continue;
      if (read_claude_line(lines[i], facts) && facts.cwd) session.cwd = std::move(facts.cwd);
    }
  }
  file.offset += taken;
}

std::vector<SessionObservation> ClaudeCodeProbe::scan() {
  std::vector<SessionObservation> out;
  if (!root_) {
    sessions_.clear();
    return out;
  }
  if (pass_ < std::numeric_limits<uint64_t>::max()) ++pass_;

  const int64_t mono = clock_.mono_ns();
  const int64_t previous_mono = pass_mono_ns_;
  pass_mono_ns_ = mono;
  const bool full = !last_full_check_mono_ns_ || mono - *last_full_check_mono_ns_ >= kFullCheckNs;
  std::vector<uint32_t> listed;
  std::vector<Recent> recent;
  bool complete = true;
  const int root_fd = ::open(root_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool listed_root = list_transcripts(full, root_fd, listed, complete);
  if (listed_root) {
    const int64_t now = clock_.wall_ns();
    for (uint32_t id : listed) {
      // Listed now but not at a previous pass that saw every folder: it
      // has no history, all of it is the session's work since then.
      const bool created = previous_listing_complete_ && listed_pass_[id] + 1 != pass_;
      listed_pass_[id] = pass_;
      if (!full && known_[id] != 0 && active_[id] == 0) continue;
      struct stat st;
      int64_t modified = 0;
      if (::stat(paths_[id].c_str(), &st) != 0 || !time_ns(st.st_mtim, modified)) continue;
      if (modified > now || now - modified > kRecentNs) continue;
      recent.push_back(Recent{id, static_cast<uint64_t>(st.st_size), created});
    }
    if (full) last_full_check_mono_ns_ = mono;
    for (uint32_t id : listed) known_[id] = 1;
    std::fill(active_.begin(), active_.end(), 0);
    for (const Recent& r : recent) active_[r.id] = 1;
    look_at_subagents(root_fd, full, recent, complete);
    previous_listing_complete_ = complete;
  } else {
    previous_listing_complete_ = false;
  }
  if (root_fd >= 0) ::close(root_fd);

  // One observation per recent transcript of a session's own, in order; a
  // subagent's transcript adds to its session's first one, or stands for
  // its session when the session's own transcript is not recent.
  struct Slot {
    Session* session;
    SessionObservation observation;
    bool working = false;  // new or grown
    bool grew = false;     // grown since a previous pass
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string_view, size_t> first_slot;  // by session id (the keys of sessions_)
  std::vector<std::pair<size_t, uint32_t>> reads;           // (slot, index into recent)
  slots.reserve(recent.size());
  first_slot.reserve(recent.size());
  reads.reserve(recent.size());
  for (uint32_t i = 0; i < recent.size(); ++i) {
    const bool subagent = subagent_[recent[i].id] != 0;
    std::string id = session_id_of(paths_[recent[i].id], subagent);
    auto first = first_slot.find(id);
    if (!subagent || first == first_slot.end()) {
      auto session = sessions_.try_emplace(std::move(id)).first;
      SessionObservation o;
      o.tool = "claude-code";
      o.external_id = session->first;
      o.source = "probe";
      if (first == first_slot.end()) first_slot.emplace(session->first, slots.size());
      slots.push_back(Slot{&session->second, std::move(o)});
      reads.emplace_back(slots.size() - 1, i);
    } else {
      reads.emplace_back(first->second, i);
    }
  }
  // Sessions and files not recent in this pass are forgotten.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (first_slot.count(it->first) == 0)
      it = sessions_.erase(it);
    else
      ++it;
  }

  for (const auto& [slot_index, i] : reads) {
    Slot& slot = slots[slot_index];
    const Recent& r = recent[i];
    const bool subagent = subagent_[r.id] != 0;
    auto& files = slot.session->files;
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == r.id; });
    const bool fresh = it == files.end();
    if (fresh) it = files.insert(files.end(), {r.id, FileCursor{}});
    FileCursor& file = it->second;
    if (fresh) file.offset = r.created || r.size < kFirstReadBytes ? 0 : r.size - kFirstReadBytes;
    file.seen_pass = pass_;
    const uint64_t previous = file.last_size;
    file.last_size = r.size;

    const bool count = !fresh || r.created;
    uint64_t tokens = 0;
    double cost = 0.0;
    if (r.size > file.offset) read_new_lines(paths_[r.id], subagent, *slot.session, file, count, tokens, cost);
    if (file.offset >= r.size)
      file.behind_from_ns.reset();
    else if (!file.behind_from_ns)
      file.behind_from_ns = previous_mono;
    slot.observation.tokens = add_saturating(slot.observation.tokens, tokens);
    slot.observation.cost_usd = add_cost(slot.observation.cost_usd, cost);
    if (previous == 0 || r.size > previous) slot.working = true;
    if (previous != 0 && r.size > previous) slot.grew = true;
  }

  out.reserve(slots.size());
  for (Slot& slot : slots) {
    Session& session = *slot.session;
    std::erase_if(session.files, [&](const auto& f) { return f.second.seen_pass != pass_; });
    // While a transcript is read behind (1 MiB a pass), its replies' other
    // lines and copies may be anywhere in what is still unread: the replies
    // are kept from the pass before the one that left it behind.
    int64_t keep_from = mono - kReplyMemoryNs;
    for (const auto& [id, file] : session.files)
      if (file.behind_from_ns) keep_from = std::min(keep_from, *file.behind_from_ns);
    session.replies.forget_met_before(keep_from);
    SessionObservation& o = slot.observation;
    o.project_path = session.cwd;
    o.model = session.model;
    if (slot.working)
      o.state = SessionState::Working;
    else if (session.role && *session.role == "assistant")
      o.state = SessionState::WaitingUser;
    else
      o.state = SessionState::Running;
    o.working = slot.grew;
    out.push_back(std::move(o));
  }
  // A folder that could not be opened this time lists nothing: its
  // transcripts are not gone, so the table keeps them until a full check
  // sees every folder.
  if (full && listed_root && complete) forget_unlisted();
  return out;
}

std::unique_ptr<Probe> make_claude_code_probe(const ProbeContext& context) {
  std::optional<std::filesystem::path> root;
  if (context.home) root = *context.home / ".claude" / "projects";
  return std::make_unique<ClaudeCodeProbe>(std::move(root), probe_clock(context));
}

}  // namespace vantrel
