#include "probes/aider.h"

#include <sys/stat.h>

#include <unordered_set>

#include "core/utf8.h"

namespace vantrel {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kSearchDepth = 4;
constexpr const char* kHistoryEnv = "AIDER_CHAT_HISTORY_FILE";

}  // namespace

AiderProbe::AiderProbe(const ProbeContext& context) : env_(context.env), clock_(&probe_clock(context)) {
  reread_history_env();
  if (context.home) {
    for (const char* name : {"src", "projects", "code", "dev", "work", "git", "repos"}) {
      auto folder = *context.home / name;
      if (is_directory_following_links(folder)) search_folders_.emplace_back(std::move(folder), kSearchDepth);
    }
  }
}

void AiderProbe::reread_history_env() {
  if (!env_) return;
  const auto value = env_(kHistoryEnv);
  if (value && !value->empty() && is_valid_utf8(*value)) history_file_ = fs::path(*value);
}

bool AiderProbe::available() {
  if (history_file_) {
    struct stat st {};
    if (::stat(history_file_->c_str(), &st) == 0) return true;
  }
  for (const auto& [folder, depth] : search_folders_)
    if (is_directory_following_links(folder)) return true;
  return false;
}

std::vector<fs::path> AiderProbe::project_folders() {
  return project_cache_.cached_folders(*clock_, [&] {
    std::vector<TranscriptFile> hits;
    for (const auto& [folder, depth] : search_folders_)
      walk_transcripts(folder, 0, depth, clock_->wall_ns(), std::string(kAiderHistoryName), true, hits);
    std::vector<fs::path> folders;
    std::unordered_set<std::string> known;
    for (const auto& hit : hits) {
      auto parent = hit.path.parent_path();
      if (known.insert(parent.native()).second) folders.push_back(std::move(parent));
    }
    return folders;
  });
}

std::vector<SessionObservation> AiderProbe::scan() {
  reread_history_env();
  const auto folders = project_folders();

  std::vector<TranscriptFile> files;
  const int64_t now_ns = clock_->wall_ns();
  for (const auto& folder : folders)
    if (auto file = recent_transcript_file(folder / kAiderHistoryName, now_ns, true)) files.push_back(std::move(*file));
  if (history_file_)
    if (auto file = recent_transcript_file(*history_file_, clock_->wall_ns(), true)) files.push_back(std::move(*file));
  files = dedupe_by_key(std::move(files));

  std::vector<SessionObservation> observations;
  for (const auto& file : files) {
    SessionObservation obs;
    obs.tool = "aider";
    obs.external_id = file.id;
    const fs::path parent = file.path.parent_path();
    if (!parent.empty() && file.path.has_filename()) obs.project_path = make_valid_utf8(parent.native());
    obs.source = "probe";
    sizes_.observe(file.id, file.size, obs);
    observations.push_back(std::move(obs));
  }
  sizes_.end_pass();
  return observations;
}

std::unique_ptr<Probe> make_aider_probe(const ProbeContext& context) { return std::make_unique<AiderProbe>(context); }

}  // namespace vantrel
