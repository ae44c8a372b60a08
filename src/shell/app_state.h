// The desktop program's shared state: AppState with its 14 handles, and the
// other shared objects start-up creates and hands to the setup step, the
// exit handler and the failure hook. Every handle is reference-counted and
// never replaced; only its content changes, under its own lock or atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records/live_status.h"
#include "core/records/segment.h"
#include "core/records/tab_record.h"
#include "core/records/today_counters.h"
#include "core/channel.h"
#include "core/heartbeat.h"
#include "core/heartbeat_reply.h"  // ProjectPrompt
#include "core/owned_mutex.h"
#include "core/settings.h"
#include "core/strict_json.h"
#include "core/threads.h"
#include "core/uploader.h"  // UploadBatch and ScreenshotQueue live with the uploader
#include "core/records/ai_session_record.h"
#include "probes/probe.h"
#include "probes/probe_thread.h"  // WebAiObservations
#include "shell/shell.h"
#include "shell/windows.h"

namespace vantrel {

enum class WidgetMode { dot = 0, pill = 1, panel = 2, activity = 3 };

struct WidgetState {
  WidgetMode mode = WidgetMode::dot;
  bool up = false;  // the panel opens upwards
  // The widget's frame (physical pixels): the one the program last gave
  // the window, in any mode, moved to where the window is when a drag by
  // the user ends. Its size is the one the next moves are made at.
  std::optional<Rect> frame;
  // The bar's top-right corner (physical pixels) every mode's frame hangs
  // from: set where the dot is shown, moved only by the user's drag. Kept
  // as it is, not recovered from a frame: a frame held inside the work area
  // at an edge no longer tells where the corner was.
  std::optional<WidgetPos> anchor;
  // The panel was dragged: its new corner is remembered in `widget_pos`
  // once the widget folds to the bar or the dot there.
  bool anchor_unsaved = false;
  // The height (logical pixels) the bar's page last said it needs with
  // what shows under the bar (the alert, the question); 0: nothing said.
  int pill_content = 0;
};


using SharedText = Guarded<std::string>;
using SharedWidget = Guarded<WidgetState>;

// The handles of AppState, in their order.
struct AppState {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedSegments> segments;
  std::shared_ptr<SharedAiSessions> ai_sessions;
  std::shared_ptr<SharedFlag> running;
  std::shared_ptr<SharedFlag> auth_failed;
  std::shared_ptr<TodayCounters> today;
  std::shared_ptr<SharedText> connect_state;  // "idle", "waiting", "done", "expired"
  std::shared_ptr<std::atomic<uint64_t>> connect_attempt;
  std::shared_ptr<SharedActivity> activity;
  std::shared_ptr<SharedWidget> widget;
  std::shared_ptr<SharedAppIcons> icons;
  std::shared_ptr<std::atomic<int64_t>> extension_keyed_ping_at;  // epoch seconds
  std::shared_ptr<std::atomic<int64_t>> extension_ping_at;        // epoch seconds
  std::shared_ptr<SharedProjectPrompt> project_prompt;
};

// The activity sampler's thread and what wakes it from its sleep.
struct SamplerThread {
  ThreadHandle thread;
  std::shared_ptr<Waker> waker;
};
using SamplerHandleSlot = Guarded<std::optional<SamplerThread>>;

// Empty until the setup step stores the application handle.
using AppHandleSlot = Guarded<AppHandlePtr>;

// How the extension listener reaches the application.
class HookHost {
 public:
  virtual ~HookHost() = default;
  // {"state", "until"} of the live status.
  virtual ojson state() = 0;
  // Pauses tracking for `minutes` (none: until resumed); the new status.
  virtual ojson pause(std::optional<uint32_t> minutes) = 0;
  virtual ojson resume() = 0;
  // {"autostart", "ocr", "screenshots"}.
  virtual nlohmann::json settings() = 0;
  // Each value given is stored; none leaves the setting unchanged.
  virtual nlohmann::json apply_settings(std::optional<bool> autostart, std::optional<bool> screenshots,
                                        std::optional<bool> ocr) = 0;
  // Links a browser extension signed in to the same service.
  virtual bool link(const std::string& token, const std::string& server) = 0;
};

}  // namespace vantrel
