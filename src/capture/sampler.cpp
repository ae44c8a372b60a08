#include "capture/sampler.h"

#include <limits>
#include <utility>

#include "capture/screen_capture.h"
#include "core/clock.h"
#include "core/failure_hooks.h"
#include "core/settings.h"
#include "core/utf8.h"

namespace vantrel {
namespace {


int64_t secs_of(int64_t ns) { return ns >= 0 ? ns / kNsPerSec : -((-ns + kNsPerSec - 1) / kNsPerSec); }
// Whole seconds from `from_ns` to `to_ns`, rounded toward zero.
int64_t whole_secs_between(int64_t from_ns, int64_t to_ns) { return (to_ns - from_ns) / kNsPerSec; }

bool blank(const std::string& text) { return trim_unicode_ws(text).empty(); }

// What the sampler sees without a registered platform: nothing in front and
// no idle reading.
class NoIdle final : public platform::IdleTime {
 public:
  std::optional<uint64_t> idle_seconds() override { return std::nullopt; }
};
class NoWindows final : public platform::WindowQuery {
 public:
  Result<platform::FrontWindow> front_window() override { return fail("no window system"); }
  std::optional<std::string> window_icon(const platform::FrontWindow&) override { return std::nullopt; }
};
class NoImages final : public platform::WindowImages {
 public:
  void request_image(uint32_t, Delivery deliver) override { deliver(std::nullopt); }
};
class NoText final : public platform::TextRecognizer {
 public:
  Result<std::vector<std::optional<std::string>>> recognize(const platform::Image&) override {
    return fail("no text recognition");
  }
};
class NoCodec final : public platform::ImageCodec {
 public:
  std::optional<std::vector<uint8_t>> encode_jpeg(const uint8_t*, uint32_t, uint32_t, int) override {
    return std::nullopt;
  }
  std::optional<platform::Image> decode_image(std::string_view) override { return std::nullopt; }
  std::optional<std::string> encode_png(const platform::Image&) override { return std::nullopt; }
};

SamplerPlatform no_platform() {
  SamplerPlatform p;
  p.idle = std::make_unique<NoIdle>();
  p.windows = std::make_unique<NoWindows>();
  p.images = std::make_unique<NoImages>();
  p.recognizer = std::make_unique<NoText>();
  p.codec = std::make_unique<NoCodec>();
  p.folders = platform::make_system_process_folders();
  return p;
}

Guarded<SamplerPlatformFactory>& registered_platform() {
  static Guarded<SamplerPlatformFactory> factory;
  return factory;
}

// Fills what a factory left out, so a tick never meets a missing object.
SamplerPlatform complete(SamplerPlatform p) {
  SamplerPlatform fallback = no_platform();
  if (!p.idle) p.idle = std::move(fallback.idle);
  if (!p.windows) p.windows = std::move(fallback.windows);
  if (!p.images) p.images = std::move(fallback.images);
  if (!p.recognizer) p.recognizer = std::move(fallback.recognizer);
  if (!p.codec) p.codec = std::move(fallback.codec);
  if (!p.folders) p.folders = std::move(fallback.folders);
  return p;
}

}  // namespace

void set_sampler_platform(SamplerPlatformFactory factory) { *registered_platform().lock() = std::move(factory); }

ActivitySampler::ActivitySampler(SamplerShared shared, SamplerTools tools, const Clock& clock, SamplerTicks& ticks)
    : shared_(std::move(shared)),
      tools_(tools),
      clock_(clock),
      ticks_(ticks),
      self_(this_process()),
      open_(clock.wall_ns()) {}

void ActivitySampler::tick() {
  // Settings: a pause with an end lifts itself once its end has come.
  bool sampling = false, screenshots = false, ocr = false;
  std::optional<ConfigSnapshot> snapshot;
  {
    auto config = shared_.config->lock();
    const int64_t now_secs = clock_.wall_secs();
    if (!config->tracking && config->pause && config->pause->until && now_secs >= *config->pause->until) {
      config->tracking = !config->device_token.empty();
      config->pause.reset();
      config->confirm_pending = false;
      snapshot = serialize_config(*config);
    }
    sampling = config->tracking && !config->device_token.empty();
    screenshots = config->screenshots;
    ocr = config->ocr;
  }
  if (snapshot) save_config(*snapshot);

  if (sampling) {
    sample(screenshots, ocr);
  } else {
    not_sampling();
  }
}

void ActivitySampler::not_sampling() {
  clear_live_streak(*shared_.activity->lock());
  const int64_t now_ns = clock_.wall_ns();
  if (auto closed = coalesce_sample(open_, std::nullopt, now_ns)) push_segment(*shared_.segments, std::move(*closed));
  // Tabs reported while tracking is off are not kept; the one from before
  // keeps its stamp and goes stale.
  shared_.tab_events->drain();
  ticks_.try_send(std::nullopt);
  tick_counter_ = 1;
  previous_idle_ = false;
  last_idle_.reset();
  copy_ns_.reset();
  last_sample_.reset();
  user_front_.reset();
}

std::optional<uint64_t> ActivitySampler::idle_value(int64_t now_secs) {
  if (const auto reading = tools_.idle.idle_seconds()) {
    last_idle_ = IdleReading{*reading, now_secs};
    return *reading;
  }
  if (!last_idle_) return std::nullopt;
  // A reading that failed: the last one stands, and once it was idle the
  // time since then counts as idle too.
  const uint64_t last = last_idle_->seconds;
  if (last < static_cast<uint64_t>(kIdleAfterSec)) return last;
  const int64_t since = now_secs - last_idle_->at_secs;
  const uint64_t add = since > 0 ? static_cast<uint64_t>(since) : 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return add > kMax - last ? kMax : last + add;
}

void ActivitySampler::sample(bool screenshots, bool ocr) {
  const int64_t now_ns = clock_.wall_ns();
  const int64_t now_secs = secs_of(now_ns);

  // The newest tab report, stamped with this tick.
  for (auto& record : shared_.tab_events->drain()) latest_tab_ = LatestTab{std::move(record), now_ns};

  // While the extension pings with the key it reports often; trust its tab longer.
  const int64_t ping = shared_.extension_keyed_ping_at->load();
  const int64_t window = ping > 0 && now_secs - ping < kTabFreshKeyedSec ? kTabFreshKeyedSec : kTabFreshSec;
  const TabRecord* fresh_tab = nullptr;
  if (latest_tab_ && whole_secs_between(latest_tab_->stamp_ns, now_ns) < window) fresh_tab = &latest_tab_->record;

  // Idle: 120 s without input. The first idle tick of a stretch takes back
  // the seconds that were counted while the user was already away.
  const std::optional<uint64_t> idle_sec = idle_value(now_secs);
  const bool idle = idle_sec && *idle_sec >= static_cast<uint64_t>(kIdleAfterSec);
  if (idle && !previous_idle_) {
    uint64_t current = shared_.today->today_sec.load();
    while (!shared_.today->today_sec.compare_exchange_weak(
        current, current > static_cast<uint64_t>(kIdleAfterSec) ? current - kIdleAfterSec : 0)) {
    }
  }

  // The front window, read before the capture so that the capture, the
  // icon and the sample all describe the same window.
  std::optional<platform::FrontWindow> front;
  bool own_in_front = false;
  if (auto queried = tools_.windows.front_window()) {
    if (is_own_window(*queried, self_)) {
      own_in_front = true;
    } else {
      queried->app_name = normalize_app_name(queried->app_name);
      if (!queried->app_name.empty()) front = std::move(*queried);
    }
  }
  // The program's own window in front (the widget clicked, the settings
  // open): the user's window from before goes on, as it does where the
  // widget is a panel that never takes the focus, but only while it is
  // open. Where nothing was in front before, or the user's window has been
  // closed since, nothing is.
  if (own_in_front) {
    if (user_front_ && !tools_.windows.window_open(*user_front_)) user_front_.reset();
    front = user_front_;
  } else {
    user_front_ = front;
  }
  const std::string app_name = front ? front->app_name : std::string();

  // Capture: every 30th sampling tick, only while active, and only of a
  // window really in front (behind one of ours, a picture would show ours).
  std::optional<std::string> captured_text;
  if (front && !own_in_front && !idle && tick_counter_ % kCaptureEveryTicks == 0) {
    bool want_text = false, want_jpeg = false;
    if (screenshots && shared_.screenshots_allowed->load()) {
      want_text = ocr;
      want_jpeg = now_secs - last_screenshot_secs_ >= kScreenshotEverySec;
    } else {
      want_text = ocr;
    }
    if (want_text || want_jpeg) {
      CaptureResult result = capture_window(want_text, want_jpeg, *front,
                                            CaptureTools{tools_.images, tools_.recognizer, tools_.codec});
      if (result.jpeg) {
        push_screenshot(*shared_.screenshots,
                        QueuedScreenshot{now_ns, std::string(result.jpeg->begin(), result.jpeg->end())});
        last_screenshot_secs_ = now_secs;
      }
      captured_text = std::move(result.text);
    }
  }

  std::optional<ActivitySample> sample;
  std::optional<SessionObservation> terminal;
  if (front) {
    ActivitySample s;
    s.idle_sec = idle_sec;
    s.app_name = app_name;
    if (!blank(front->title)) s.window_title = front->title;
    s.idle = idle;
    s.project_hint = editor_project_hint(app_name, front->pid, now_ns, projects_, tools_.folders);
    const bool browser = is_browser(app_name);
    if (browser && fresh_tab) {
      s.url_host = fresh_tab->host;
      s.url_path = fresh_tab->path;
    }
    if (ocr) {
      if (browser && fresh_tab && fresh_tab->text && !blank(*fresh_tab->text)) {
        s.ocr_text = fresh_tab->text;
      } else {
        s.ocr_text = captured_text;
      }
    }

    if (!idle) {
      today_rollover(*shared_.today, now_secs);
      shared_.today->today_sec.fetch_add(1);
    }
    if (seen_apps_.insert(app_name).second)
      collect_app_icon(seen_apps_, *shared_.icons, *front, tools_.windows, tools_.codec);
    sample = std::move(s);
  }

  {
    auto activity = shared_.activity->lock();
    std::optional<ActivityWindow> seen;
    if (sample) seen = ActivityWindow{sample->app_name, sample->window_title};
    note_activity(*activity, now_secs, seen, idle);
  }

  if (sample && captured_text) terminal = terminal_observation(sample->app_name, sample->window_title, *captured_text);

  last_sample_ = std::move(sample);
  if (auto closed = coalesce_sample(open_, last_sample_, now_ns)) {
    push_segment(*shared_.segments, std::move(*closed));
    copy_ns_.reset();
  }

  // A long segment reaches the buffer (and the service) before it ends; each
  // copy replaces the previous one while that is still buffered.
  if (open_.current) {
    const int64_t start_ns = open_.current->start_ns;
    const int64_t last_ns = open_.last_seen_ns;
    if (start_ns < last_ns && whole_secs_between(start_ns, last_ns) >= kSegmentCopyEverySec &&
        (!copy_ns_ || whole_secs_between(*copy_ns_, last_ns) >= kSegmentCopyEverySec)) {
      push_segment(*shared_.segments, close_segment(*open_.current, last_ns));
      copy_ns_ = now_ns;
    }
  }

  // The probe thread's pace: one offer per 30 sampling ticks, never waited
  // for. The terminal reading exists only on these ticks.
  if (tick_counter_ % kCaptureEveryTicks == 0) {
    SamplerTick message;
    if (terminal) message.observations.push_back(std::move(*terminal));
    message.at_ns = now_ns;
    ticks_.try_send(std::move(message));
  }

  previous_idle_ = idle;
  if (tick_counter_ < std::numeric_limits<uint64_t>::max()) ++tick_counter_;
}

void ActivitySampler::close_open_segment() {
  if (auto closed = coalesce_sample(open_, std::nullopt, clock_.wall_ns()))
    push_segment(*shared_.segments, std::move(*closed));
}

void run_activity_sampler(const SamplerShared& shared, Waker& waker, SamplerOptions options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  // The tab reports are read here alone: once the sampler ends, whatever
  // way, they find their channel closed and are dropped.
  const ClosesChannel<TabRecord> closes_tabs(shared.tab_events);
  SamplerPlatformFactory factory = options.platform;
  if (!factory) factory = *registered_platform().lock();
  SamplerPlatform platform = complete(factory ? factory() : SamplerPlatform{});

  auto ticks = std::make_shared<SamplerTicks>(kSamplerTicksCapacity);
  ActivitySampler sampler(shared, platform.tools(), clock, *ticks);

  ProbeThreadBody body = std::move(options.probe_body);
  if (!body) {
    body = [web = shared.web_ai_observations, sessions = shared.ai_sessions, today = shared.today](SamplerTicks& t) {
      run_ai_probes(t, *web, *sessions, *today);
    };
  }
  // The probe thread shares the sampler's fate: where a failure of the
  // sampler ends the program, so does one of the probe thread. Once it ends,
  // whatever way, the web AI observations find their channel closed.
  auto probe = spawn_thread("", kStack2MiB, false,
                            [ticks, body = std::move(body), essential = thread_is_essential(),
                             web = shared.web_ai_observations] {
                              if (essential) mark_thread_essential();
                              const ClosesChannel<SessionObservation> closes(web);
                              body(*ticks);
                            });
  if (!probe) fatal("failed to spawn thread: " + probe.error());

  while (shared.running->load()) {
    // One second plus the tick's own work. A wake-up with `running` still
    // set waits on: it never starts a tick early.
    const int64_t deadline = clock.mono_ns() + kNsPerSec;
    for (int64_t now = clock.mono_ns(); shared.running->load() && now < deadline; now = clock.mono_ns())
      waker.wait_for(std::chrono::nanoseconds(deadline - now));
    if (!shared.running->load()) break;
    sampler.tick();
  }

  // The last segment is in the buffer before the probe thread flushes, and
  // both are there before the exit handler writes the spill.
  sampler.close_open_segment();
  ticks->close();
  probe->join();
}

}  // namespace vantrel
