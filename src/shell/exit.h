// The end of the desktop program: the run-event handler that saves the
// settings, stops the workers and spills every unsent record at exit, and
// the failure hook that spills what it can reach without waiting.
#pragma once

#include <functional>
#include <memory>

#include "core/failure_hooks.h"
#include "shell/app_state.h"
#include "shell/shell.h"

namespace vantrel {

// What the run-event handler holds.
struct ExitHandles {
  std::shared_ptr<SharedConfig> config;
  std::shared_ptr<SharedFlag> running;
  std::shared_ptr<SamplerHandleSlot> sampler_handle;
  std::shared_ptr<UploadBatch> batch;
  std::shared_ptr<SharedSegments> segments;
  std::shared_ptr<SharedAiSessions> ai_sessions;
  // Stops the single-instance guard answering later launches; none in tests.
  std::function<void()> stop_second_launches;
};

// From the exit's request on, later launches are no longer told they reached
// this program (they take its place once it has ended). Acts on the exit
// event alone: saves the settings (still holding the config
// lock), clears `running`, wakes and joins the activity sampler, then writes
// the batch's records followed by the buffers' to pending-upload.json (or
// removes the file when there are none), giving up after a bounded wait for
// the file's lock with a log line of what was not saved. Every other event
// is ignored.
void on_run_event(const ExitHandles& handles, AppHandle& app, const RunEvent& event);
RunEventFn make_run_event_handler(ExitHandles handles);

// What the failure hook holds.
struct PanicSpillHandles {
  std::shared_ptr<SharedSegments> segments;
  std::shared_ptr<SharedAiSessions> ai_sessions;
  std::shared_ptr<UploadBatch> batch;
};

// Logs the failure, then spills a copy of the batch and of both buffers,
// each only when its lock is free at once, and writes the spill only when
// the spill-file lock is free. Never waits, never fails visibly.
void spill_on_panic(const PanicSpillHandles& handles, const FailureInfo& failure);
FailureHook make_spill_on_panic(PanicSpillHandles handles);

}  // namespace vantrel
