#include "shell/setup.h"

#include "capture/sampler.h"
#include "core/agent_log.h"
#include "core/failure_hooks.h"
#include "core/heartbeat.h"
#include "core/threads.h"
#include "core/tracked_time.h"
#include "shell/listener/hook_listener.h"

namespace vantrel {
namespace {

// Worker threads have no name and a 2 MiB stack; all but the sampler are
// detached.
void start_detached(std::function<void()> body) {
  auto started = spawn_thread("", kStack2MiB, true, std::move(body));
  if (!started) fatal("failed to spawn thread: " + started.error());
}

// A worker whose work the program can't do without (the extension
// listener, the sampler and its probe thread, the uploader, the heartbeat):
// its failure ends the program after the crash report and the spill, rather
// than leaving a tray that says "tracking" over a program that no longer
// tracks, uploads or listens. The tray refresher and the tracked-time
// poller only show things: their failure ends them alone.
std::function<void()> essential(std::function<void()> body) {
  return [body = std::move(body)] {
    mark_thread_essential();
    body();
  };
}

// The sampler's share of the inputs.
SamplerShared sampler_shared(const SetupInputs& in) {
  return SamplerShared{in.config,      in.segments,          in.ai_sessions, in.running,
                       in.tab_receiver, in.ai_receiver,       in.today,       in.screenshots,
                       in.screenshots_allowed, in.activity, in.icons,  in.extension_keyed_ping_at};
}

}  // namespace

UploaderShared uploader_shared(const SetupInputs& in) {
  return UploaderShared{in.config, in.segments,    in.ai_sessions, in.running, in.auth_failed,
                        in.batch,  in.screenshots, in.screenshots_allowed};
}

SamplerThread start_activity_sampler(const SetupInputs& inputs) {
  auto waker = std::make_shared<Waker>();
  auto started = spawn_thread("", kStack2MiB, false, essential([shared = sampler_shared(inputs), waker] {
                                run_activity_sampler(shared, *waker);
                              }));
  if (!started) fatal("failed to spawn thread: " + started.error());
  return SamplerThread{std::move(*started), waker};
}

Status setup_app(const AppHandlePtr& app, const SetupInputs& given) {
  SetupInputs inputs = given;
  if (!inputs.widget) inputs.widget = std::make_shared<SharedWidget>();
  if (!inputs.tray_menu) inputs.tray_menu = std::make_shared<TrayMenu>();
  // 1. A menu-bar application without a Dock icon: nothing to ask for here.
  // 2. The handle, before any worker thread exists.
  *inputs.app_handle->lock() = app;

  // 3. The extension listener, once start-up has made its host.
  if (inputs.host) {
    start_detached(essential([in = HookListenerInputs{inputs.listener_key, inputs.host, inputs.tab_sender,
                                                      inputs.ai_sender, inputs.extension_keyed_ping_at,
                                                      inputs.extension_ping_at}] { run_hook_listener(in); }));
  }
  // 4. The activity sampler, the one worker that is joined at exit: the exit
  //    handler wakes it through its waker and waits for its last segment.
  *inputs.sampler_handle->lock() = start_activity_sampler(inputs);
  // 5. The uploader.
  start_detached(essential([shared = uploader_shared(inputs)] { run_uploader(shared); }));
  // 6. The heartbeat.
  start_detached(essential([shared = HeartbeatShared{inputs.config, inputs.activity, inputs.icons, inputs.running,
                                                     inputs.auth_failed, inputs.project_prompt}] {
    run_heartbeat(shared);
  }));
  // 7. The tray; its failure ends the step.
  const TrayHandles tray{inputs.config, inputs.activity, inputs.widget, &system_clock(), inputs.install_update};
  if (Status built = build_tray(app, tray, *inputs.tray_menu); !built) return built;
  // 8. The tracked-time poller.
  start_detached([shared = TrackedTimeShared{inputs.config, inputs.today, inputs.running, inputs.auth_failed}] {
    poll_tracked_sec(shared);
  });
  // 9. The tray refresher, now that the icon exists.
  start_detached([in = TrayStatusInputs{app, inputs.config, inputs.running, inputs.today, inputs.auth_failed}] {
    run_tray_status(in);
  });

  // Window events: the dragged widget is remembered, a close hides it. The
  // handler holds the handle weakly: the shell owns both.
  const WidgetHandles widget{inputs.config, inputs.widget};
  if (ShellWindows* windows = shell_windows(*app)) {
    windows->on_window_event([weak = std::weak_ptr<AppHandle>(app), widget](const WindowEvent& event) {
      AppHandlePtr app = weak.lock();
      return app && on_window_event(*app, widget, event);
    });
  }

  // 10. The widget, as the dot at its place.
  show_widget(*app, widget);

  // 11. A paired computer with autostart on registers the login item on
  //     every start; an unpaired one opens the widget's sign-in panel.
  bool paired = false, autostart = false;
  {
    auto config = inputs.config->lock();
    paired = !config->device_token.empty();
    autostart = config->autostart;
  }
  if (paired && autostart) apply_autostart(app->login_items(), true);
  if (!paired) (void)apply_widget_mode(*app, widget, "panel");
  return {};
}

SetupFn make_setup(SetupInputs inputs) {
  return [inputs = std::move(inputs)](const AppHandlePtr& app) { return setup_app(app, inputs); };
}

void on_second_instance(AppHandle& app, const WidgetHandles& widget) {
  agent_log("second launch attempt — surfacing the running instance");
  surface_widget(app, widget);
}

SecondInstanceFn make_second_instance(WidgetHandles widget) {
  return [widget = std::move(widget)](AppHandle& app) { on_second_instance(app, widget); };
}

}  // namespace vantrel
