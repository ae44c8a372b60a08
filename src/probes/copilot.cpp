#include "probes/copilot.h"

#include <dirent.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace vantrel {
namespace fs = std::filesystem;
namespace {

// A session folder's own files and those one level down.
constexpr uint32_t kWalkDepth = 1;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::optional<std::string> role_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return std::to_string(n);
  }
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  return std::nullopt;
}

}  // namespace

LineReading read_copilot_line(const nlohmann::json& line) {
  LineReading reading;
  const nlohmann::json* value = json_member(line, "type");
  if (value == nullptr) value = json_member(line, "kind");
  if (value) reading.role = role_text(*value);
  return reading;
}

bool is_copilot_assistant_role(const std::string& role) {
  return role.find("assistant") != std::string::npos || role.find("turn_end") != std::string::npos || role == "2";
}

std::vector<fs::path> discover_copilot_folders(const std::vector<fs::path>& user_dirs) {
  std::vector<fs::path> folders;
  for (const auto& user : user_dirs) {
    const fs::path storage = user / "workspaceStorage";
    if (std::unique_ptr<DIR, DirCloser> dir(::opendir(storage.c_str())); dir) {
      while (const struct dirent* entry = ::readdir(dir.get())) {  // an error ends the listing
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const fs::path workspace = storage / std::string(name);
        if (!is_directory_following_links(workspace)) continue;
        if (auto chats = workspace / "chatSessions"; is_directory_following_links(chats))
          folders.push_back(std::move(chats));
        if (auto transcripts = workspace / "GitHub.copilot-chat" / "transcripts";
            is_directory_following_links(transcripts))
          folders.push_back(std::move(transcripts));
      }
    }
    if (auto empty_window = user / "globalStorage" / "emptyWindowChatSessions";
        is_directory_following_links(empty_window))
      folders.push_back(std::move(empty_window));
  }
  return folders;
}

CopilotProbe::CopilotProbe(const ProbeContext& context) : clock_(&probe_clock(context)) {
  if (!context.home) return;
  for (const char* editor : {"Code", "Code - OSS", "Code - Insiders", "VSCodium"})
    user_dirs_.push_back(*context.home / "Library/Application Support" / editor / "User");
}

bool CopilotProbe::available() {
  for (const auto& user : user_dirs_)
    if (is_directory_following_links(user / "workspaceStorage") || is_directory_following_links(user / "globalStorage"))
      return true;
  return false;
}

std::vector<SessionObservation> CopilotProbe::scan() {
  const auto folders = folder_cache_.cached_folders(*clock_, [&] { return discover_copilot_folders(user_dirs_); });
  const auto hits = walk_transcript_folders(folders, kWalkDepth, *clock_);
  return tail_transcripts(cursors_, hits, "copilot", read_copilot_line, is_copilot_assistant_role);
}

std::unique_ptr<Probe> make_copilot_probe(const ProbeContext& context) {
  return std::make_unique<CopilotProbe>(context);
}

}  // namespace vantrel
