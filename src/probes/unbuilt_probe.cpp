#include "probes/registry.h"

namespace vantrel {
namespace {

class UnbuiltProbe final : public Probe {
 public:
  explicit UnbuiltProbe(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool available() override { return false; }
  std::vector<SessionObservation> scan() override { return {}; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Probe> make_unbuilt_probe(std::string name) { return std::make_unique<UnbuiltProbe>(std::move(name)); }

}  // namespace vantrel
