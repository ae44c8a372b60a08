#include "shell/exit.h"

#include "core/agent_log.h"
#include "core/spill.h"

namespace vantrel {

void on_run_event(const ExitHandles& handles, AppHandle& /*app*/, const RunEvent& event) {
  const bool ending = event.kind == RunEventKind::exit_requested || event.kind == RunEventKind::exit;
  if (ending && handles.stop_second_launches) handles.stop_second_launches();
  if (event.kind != RunEventKind::exit) return;

  {
    auto config = handles.config->lock();
    save_config(serialize_config(*config));
  }
  handles.running->store(false);
  {
    // The sampler closes its open segment into the buffer before it ends.
    auto slot = handles.sampler_handle->lock();
    std::optional<SamplerThread> sampler = std::move(*slot);
    slot->reset();
    if (sampler) {
      if (sampler->waker) sampler->waker->wake();
      sampler->thread.join();
    }
  }

  // The records are gathered under the spill file's locks: the uploader
  // puts what it reads from the file in the buffers before it lets go of
  // them, so nothing it took is left out. The batch stays locked until the
  // save is done, so the uploader can't put it back and save an older state.
  // Taking the spill mutex before the batch keeps to the one order of every
  // path that holds it with another lock (the uploader's late read takes it
  // before the buffers; its batch and buffers are let go before it saves),
  // so the two never wait for each other.
  std::optional<UploadBatch::Locked> batch;
  // Waits a bounded time for the other program's hold of the file; what
  // can't be saved then is logged as lost.
  save_spill_taking(
      [&] {
        batch.emplace(handles.batch->lock());
        std::vector<Segment> segments;
        std::vector<AiSessionOut> sessions;
        std::optional<BatchRecords> taken = std::move(**batch);
        (*batch)->reset();
        if (taken) {
          segments = std::move(taken->segments);
          sessions = std::move(taken->ai_sessions);
        }
        {
          auto buffer = handles.segments->lock();
          segments.insert(segments.end(), buffer->begin(), buffer->end());
        }
        {
          auto buffer = handles.ai_sessions->lock();
          sessions.insert(sessions.end(), buffer->begin(), buffer->end());
        }
        return own_spill(segments, sessions);
      },
      SpillMoment::exit);
}

RunEventFn make_run_event_handler(ExitHandles handles) {
  return [handles = std::move(handles)](AppHandle& app, const RunEvent& event) { on_run_event(handles, app, event); };
}

void spill_on_panic(const PanicSpillHandles& handles, const FailureInfo& failure) {
  agent_log("panic: " + failure.description());

  std::vector<Segment> segments;
  std::vector<AiSessionOut> sessions;
  // A copy: the batch stays in its slot for whoever else still needs it.
  if (auto batch = handles.batch->try_lock()) {
    if (**batch) {
      segments = (**batch)->segments;
      sessions = (**batch)->ai_sessions;
    }
  }
  if (auto buffer = handles.segments->try_lock()) segments.insert(segments.end(), (*buffer)->begin(), (*buffer)->end());
  if (auto buffer = handles.ai_sessions->try_lock())
    sessions.insert(sessions.end(), (*buffer)->begin(), (*buffer)->end());
  if (segments.empty() && sessions.empty()) return;

  // A failure that ends the process is its exit: while the file is unread
  // its records are kept beside these instead of the save being refused.
  const SpillMoment moment = failure_ends_process() ? SpillMoment::exit : SpillMoment::running;
  if (!try_save_spill(own_spill(segments, sessions), moment)) return;
  agent_log("panic: spilled " + std::to_string(segments.size()) + " segments / " + std::to_string(sessions.size()) +
            " sessions for the next launch");
}

FailureHook make_spill_on_panic(PanicSpillHandles handles) {
  return [handles = std::move(handles)](const FailureInfo& failure) { spill_on_panic(handles, failure); };
}

}  // namespace vantrel
