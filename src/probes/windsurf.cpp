#include "probes/windsurf.h"

#include <sys/stat.h>

#include "probes/workspace_path.h"

namespace vantrel {
namespace {

class WindsurfProbe final : public Probe {
 public:
  WindsurfProbe(std::optional<std::filesystem::path> workspace_storage, const Clock& clock)
      : workspace_storage_(std::move(workspace_storage)), clock_(clock) {}

  std::string name() const override { return "windsurf"; }

  bool available() override {
    struct stat st {};
    return workspace_storage_ && ::stat(workspace_storage_->c_str(), &st) == 0;
  }

  std::vector<SessionObservation> scan() override {
    std::vector<SessionObservation> out;
    if (!workspace_storage_) return out;
    for (const auto& ws : recent_workspace_dbs(*workspace_storage_, clock_)) {
      SessionObservation obs;
      obs.tool = "windsurf";
      obs.external_id = ws.name;
      obs.project_path = workspace_folder(ws.folder);
      workspace_sizes_.observe(ws.name, ws.db_size, obs);
      out.push_back(std::move(obs));
    }
    workspace_sizes_.end_pass();
    return out;
  }

 private:
  std::optional<std::filesystem::path> workspace_storage_;
  const Clock& clock_;
  SizeWatch workspace_sizes_;
};

}  // namespace

std::optional<std::filesystem::path> windsurf_workspace_storage(const ProbeContext& context) {
  if (!context.home) return std::nullopt;
  return *context.home / "Library/Application Support" / "Windsurf" / "User" / "workspaceStorage";
}

std::unique_ptr<Probe> make_windsurf_probe(const ProbeContext& context) {
  return std::make_unique<WindsurfProbe>(windsurf_workspace_storage(context), probe_clock(context));
}

}  // namespace vantrel
