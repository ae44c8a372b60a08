// Aider: the chat history ".aider.chat.history.md" that Aider appends to in
// each project. Only the file's size and time are looked at, never its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "probes/jsonl_watch.h"
#include "probes/registry.h"
#include "probes/transcript_search.h"

namespace vantrel {

inline constexpr const char* kAiderHistoryName = ".aider.chat.history.md";

class AiderProbe final : public Probe {
 public:
  explicit AiderProbe(const ProbeContext& context);
  std::string name() const override { return "aider"; }
  bool available() override;
  std::vector<SessionObservation> scan() override;

 private:
  std::vector<std::filesystem::path> project_folders();
  void reread_history_env();

  std::vector<std::pair<std::filesystem::path, uint32_t>> search_folders_;  // (folder, maximum depth)
  std::optional<std::filesystem::path> history_file_;
  SizeWatch sizes_;  // by transcript id
  FolderCache project_cache_;  // the folders holding a history, searched every 300 s
  std::function<std::optional<std::string>(const std::string&)> env_;
  const Clock* clock_;
};

}  // namespace vantrel
