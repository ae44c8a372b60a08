// The application side of the extension listener: the six operations the
// browser extension may ask for, over the program's shared settings, live
// activity and application handle.
#pragma once

#include <memory>

#include "core/clock.h"
#include "shell/app_state.h"

namespace vantrel {

class AppHookHost : public HookHost {
 public:
  // `app_handle` may still be empty: the login item is then left alone.
  AppHookHost(std::shared_ptr<SharedConfig> config, std::shared_ptr<SharedActivity> activity,
              std::shared_ptr<AppHandleSlot> app_handle, const Clock& clock = system_clock());

  ojson state() override;
  ojson pause(std::optional<uint32_t> minutes) override;
  ojson resume() override;
  nlohmann::json settings() override;
  nlohmann::json apply_settings(std::optional<bool> autostart, std::optional<bool> screenshots,
                                std::optional<bool> ocr) override;
  bool link(const std::string& token, const std::string& server) override;

 private:
  std::shared_ptr<SharedConfig> config_;
  std::shared_ptr<SharedActivity> activity_;
  std::shared_ptr<AppHandleSlot> app_handle_;
  const Clock& clock_;
};

}  // namespace vantrel
