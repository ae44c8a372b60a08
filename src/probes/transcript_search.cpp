#include "probes/transcript_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_set>

#include "core/clock.h"
#include "core/utf8.h"

namespace vantrel {
namespace {


// Folders that hold version-control data, build output, dependencies or
// browser caches: never worth descending into.
constexpr std::array<std::string_view, 6> kSkippedFolders = {".git",     "Cache",      "target",
                                                             "GPUCache", "Code Cache", "node_modules"};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::optional<int64_t> mtime_ns(const struct stat& st) {
  const int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  const int64_t nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  if (nsec < 0 || nsec >= kNsPerSec) return std::nullopt;
  if (sec > std::numeric_limits<int64_t>::max() / kNsPerSec - 1 ||
      sec < std::numeric_limits<int64_t>::min() / kNsPerSec + 1)
    return std::nullopt;
  return sec * kNsPerSec + nsec;
}

}  // namespace

bool has_jsonl_extension(std::string_view name) {
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<TranscriptFile> recent_transcript_file(const std::filesystem::path& path, int64_t now_ns,
                                                     bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  const auto modified = mtime_ns(st);
  if (!modified || *modified > now_ns) return std::nullopt;
  // Both lie in range and modified <= now, but the difference may still overflow.
  if (now_ns - kTranscriptRecentSec * kNsPerSec > *modified) return std::nullopt;
  return TranscriptFile{path, static_cast<uint64_t>(st.st_size), transcript_id(path)};
}

void walk_transcripts(const std::filesystem::path& folder, uint32_t depth, uint32_t max_depth, int64_t now_ns,
                      const std::optional<std::string>& exact_name, bool skip_hidden,
                      std::vector<TranscriptFile>& out) {
  if (depth > max_depth) return;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an error: what was listed counts
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    const std::filesystem::path path = folder / std::string(raw);
    const std::string name = make_valid_utf8(raw);

    bool folder_entry = false;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else if (S_ISLNK(st.st_mode))
          type = DT_LNK;
        else
          type = DT_REG;  // any other kind: not a folder
      }
    }
    if (type == DT_DIR)
      folder_entry = true;
    else if (type == DT_LNK || type == DT_UNKNOWN)
      folder_entry = is_directory_following_links(path);

    if (folder_entry) {
      bool skipped = false;
      for (const auto skip : kSkippedFolders)
        if (name == skip) skipped = true;
      if (skip_hidden && !name.empty() && name[0] == '.' && name != ".aider") skipped = true;
      if (!skipped) walk_transcripts(path, depth + 1, max_depth, now_ns, exact_name, skip_hidden, out);
      continue;
    }

    const bool candidate = exact_name ? name == *exact_name : has_jsonl_extension(raw);
    if (!candidate) continue;
    if (auto hit = recent_transcript_file(path, now_ns, false)) out.push_back(std::move(*hit));
  }
}

std::vector<std::filesystem::path> find_transcript_dirs(const std::filesystem::path& root, uint32_t max_depth,
                                                        const Clock& clock) {
  const int64_t now_ns = clock.wall_ns();
  std::vector<TranscriptFile> hits;
  walk_transcripts(root, 0, max_depth, now_ns, std::nullopt, false, hits);
  std::vector<std::filesystem::path> folders;
  std::unordered_set<std::string> known;
  for (const auto& hit : hits) {
    auto parent = hit.path.parent_path();
    if (known.insert(parent.native()).second) folders.push_back(std::move(parent));
  }
  return folders;
}

std::string transcript_id(const std::filesystem::path& path) {
  std::string text = make_valid_utf8(path.native());
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    const unsigned char byte = c == '\\' ? '/' : static_cast<unsigned char>(c);
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i) {
    id[static_cast<size_t>(i)] = kDigits[hash & 0xf];
    hash >>= 4;
  }
  return id;
}

std::vector<TranscriptFile> dedupe_by_key(std::vector<TranscriptFile> files) {
  std::unordered_set<std::string> seen;
  std::vector<TranscriptFile> kept;
  kept.reserve(files.size());
  for (auto& file : files)
    if (seen.insert(file.id).second) kept.push_back(std::move(file));
  return kept;
}

}  // namespace vantrel
