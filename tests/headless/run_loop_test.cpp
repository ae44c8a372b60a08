// The run loop driven tick by tick with a manual clock and scripted
// services in place of the beat, the upload and the update worker.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <stdexcept>

#include "build_settings.h"
#include "core/api_client.h"
#include "core/reply_worker.h"
#include "core/settings.h"
#include "headless/run_loop.h"
#include "headless/upload.h"
#include "support/temp_home.h"
#include "support/test_records.h"

namespace vantrel {
namespace {

using testing::TempHome;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kStartSecs = 1'772'443'800;

class ScriptedProbe : public Probe {
 public:
  std::string name() const override { return "claude-code"; }
  bool available() override { return true; }
  std::vector<SessionObservation> scan() override {
    ++scans;
    return found;
  }
  std::vector<SessionObservation> found;
  int scans = 0;
};

SessionObservation working(std::string id, std::string path = "/home/u/app") {
  SessionObservation o;
  o.tool = "claude-code";
  o.external_id = std::move(id);
  o.project_path = std::move(path);
  o.working = true;
  o.state = SessionState::Working;
  return o;
}

Command command(std::string id, std::string kind, std::optional<uint32_t> minutes = std::nullopt) {
  return Command{std::move(id), std::move(kind), minutes};
}

struct Harness {
  TempHome home;
  ManualClock clock{kStartSecs * kSec, 5 * kSec};
  ScriptedProbe* probe = nullptr;
  std::deque<std::optional<BeatSent>> beats;  // none left: no beat
  std::vector<size_t> beat_observations;
  std::vector<std::vector<std::string>> beat_done;
  std::deque<int> uploads;  // summaries; none left: accepted
  int upload_calls = 0;
  std::optional<Config> reloaded;
  int reloads = 0;
  std::vector<bool> workers_started;  // install_by_itself of each
  std::shared_ptr<UpdateReplyChannel> worker;
  std::map<std::string, std::string> env;
  std::unique_ptr<AgentLoop> loop;

  explicit Harness(Config config = paired()) {
    auto scripted = std::make_unique<ScriptedProbe>();
    probe = scripted.get();
    ProbeList probes;
    probes.push_back(std::move(scripted));
    LoopServices services;
    services.beat = [this](const BeatInputs& inputs) {
      beat_observations.push_back(inputs.observations->size());
      beat_done.push_back(*inputs.done);
      if (beats.empty()) return std::optional<BeatSent>();
      auto next = beats.front();
      beats.pop_front();
      return next;
    };
    services.upload = [this](const Config&, AiSessionBuffer& buffer) {
      ++upload_calls;
      int summary = kUploadDone;
      if (!uploads.empty()) {
        summary = uploads.front();
        uploads.pop_front();
      }
      if (summary == kUploadDone) buffer.clear();
      return summary;
    };
    services.reload_config = [this] {
      ++reloads;
      return reloaded.value_or(loop->state().config);
    };
    services.start_update_worker = [this](bool install) {
      workers_started.push_back(install);
      worker = std::make_shared<UpdateReplyChannel>(1);
      return worker;
    };
    services.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    services.park = [this](std::chrono::nanoseconds limit) { clock.advance_ns(limit.count()); };
    loop = std::make_unique<AgentLoop>(std::move(config), std::move(probes), clock, std::move(services));
  }

  static Config paired() {
    Config c = default_config();
    c.device_token = "tok";
    c.tracking = true;
    return c;
  }

  AgentLoopState& state() { return loop->state(); }
  // One tick and its wait.
  AgentLoop::TickEnd step() {
    auto end = loop->tick();
    loop->wait();
    return end;
  }
  std::string log() const { return testing::read_file(home.data_dir() / "agent.log"); }
  std::optional<Config> stored() const {
    auto parsed = parse_config(testing::read_file(home.data_dir() / "config.json"));
    if (!parsed) return std::nullopt;
    return *parsed;
  }
};

BeatSent beat_with(std::vector<Command> commands, int64_t built_at, bool active = true) {
  BeatSent sent;
  sent.active = active;
  sent.built_at_secs = built_at;
  sent.result.commands = std::move(commands);
  return sent;
}

BeatSent beat_failed(const char* outcome) {
  BeatSent sent;
  sent.active = true;
  sent.result.outcome = outcome;
  return sent;
}

TEST(RunLoop, PauseClosesSessionsStopsProbingAndIsAcknowledged) {
  Harness h;
  h.probe->found = {working("s1")};
  h.loop->start();
  h.step();  // tick 1: the session opens
  EXPECT_EQ(h.state().book.open_sessions().size(), 1u);
  EXPECT_EQ(h.probe->scans, 1);

  const int64_t built = h.clock.wall_secs();
  h.beats.push_back(beat_with({command("p1", "pause", 60)}, built));
  h.step();  // tick 2: the beat pauses; the same tick closes every session
  EXPECT_FALSE(h.state().config.tracking);
  ASSERT_TRUE(h.state().config.pause);
  EXPECT_EQ(h.state().config.pause->reason, "1hour");
  EXPECT_EQ(h.state().config.pause->until, built + 3600);
  EXPECT_EQ(h.state().config.pause->at, built);
  EXPECT_TRUE(h.state().book.open_sessions().empty());
  EXPECT_TRUE(h.state().book.unsent_sessions().empty());  // uploaded at once
  EXPECT_EQ(h.upload_calls, 2);  // the checkpoint copy of tick 1, the closed session of tick 2
  ASSERT_TRUE(h.stored());
  EXPECT_FALSE(h.stored()->tracking);
  EXPECT_EQ(h.stored()->pause->reason, "1hour");

  h.beats.push_back(beat_failed(kOffline));
  h.step();  // tick 3: no probe pass; the pause id rides on this beat, which fails
  h.step();  // tick 4: so it rides again
  EXPECT_EQ(h.probe->scans, 2);
  ASSERT_EQ(h.beat_done.size(), 4u);
  EXPECT_EQ(h.beat_done[2], std::vector<std::string>{"p1"});
  EXPECT_EQ(h.beat_done[3], std::vector<std::string>{"p1"});
  EXPECT_EQ(h.beat_observations[0], 1u);
  EXPECT_EQ(h.beat_observations[3], 0u);

  h.beats.push_back(beat_with({command("r1", "resume")}, h.clock.wall_secs(), false));
  h.step();  // tick 5: resumed after this tick's probe pass
  EXPECT_TRUE(h.state().config.tracking);
  EXPECT_FALSE(h.state().config.pause);
  EXPECT_FALSE(h.state().config.confirm_pending);
  h.step();  // tick 6: probing again; a new session, credited 30 s
  EXPECT_EQ(h.probe->scans, 3);
  EXPECT_EQ(h.beat_done.back(), std::vector<std::string>{"r1"});
  ASSERT_EQ(h.state().book.open_sessions().size(), 1u);
  EXPECT_EQ(h.state().book.open_sessions().begin()->second.working_sec, 30u);
}

TEST(RunLoop, CommandsInReplyOrder) {
  Harness h;
  h.loop->start();
  h.beats.push_back(beat_with({command("a", "pause", 15), command("b", "resume"), command("c", "reboot\n")},
                              h.clock.wall_secs()));
  h.step();
  EXPECT_TRUE(h.state().config.tracking);
  EXPECT_FALSE(h.state().config.pause);
  EXPECT_NE(h.log().find("heartbeat: ignoring unknown command reboot\\n\n"), std::string::npos) << h.log();
  h.step();
  EXPECT_EQ(h.beat_done.back(), (std::vector<std::string>{"a", "b", "c"}));

  // A pause without minutes has no end.
  h.beats.push_back(beat_with({command("d", "pause")}, h.clock.wall_secs()));
  h.step();
  EXPECT_EQ(h.state().config.pause->reason, "manual");
  EXPECT_FALSE(h.state().config.pause->until);
}

TEST(RunLoop, TimedPauseEndsByItself) {
  Config config = Harness::paired();
  config.tracking = false;
  config.confirm_pending = true;
  config.pause = Pause{"15min", kStartSecs + 45, kStartSecs - 855};
  Harness h(config);
  h.probe->found = {working("s1")};
  h.loop->start();
  h.step();  // at the start: still paused
  EXPECT_FALSE(h.state().config.tracking);
  EXPECT_EQ(h.probe->scans, 0);
  h.step();  // 30 s later: still before the end
  EXPECT_FALSE(h.state().config.tracking);
  h.step();  // 60 s later: past the end
  EXPECT_TRUE(h.state().config.tracking);
  EXPECT_FALSE(h.state().config.pause);
  EXPECT_FALSE(h.state().config.confirm_pending);
  EXPECT_EQ(h.probe->scans, 1);
  ASSERT_TRUE(h.stored());
  EXPECT_TRUE(h.stored()->tracking);
  EXPECT_FALSE(h.stored()->pause);

  // A pause without an end never ends by itself.
  Config manual = Harness::paired();
  manual.tracking = false;
  manual.pause = Pause{"manual", std::nullopt, kStartSecs};
  Harness m(manual);
  m.loop->start();
  for (int i = 0; i < 5; ++i) m.step();
  EXPECT_FALSE(m.state().config.tracking);
}

TEST(RunLoop, FirstTickWithTrackingOffDrainsAndLaterTicksDoNothing) {
  Config config = Harness::paired();
  config.tracking = false;
  Harness h(config);
  // A session left open (as if from a start with tracking on) is drained on
  // the first tick with tracking off.
  h.state().book.update_open_sessions({working("s1")}, kStartSecs * kSec);
  h.loop->start();
  h.uploads = {kUploadRetryLater};
  h.step();
  EXPECT_TRUE(h.state().book.open_sessions().empty());
  EXPECT_EQ(h.state().book.unsent_sessions().size(), 1u);
  EXPECT_FALSE(h.state().book.last_pass_ns());
  EXPECT_TRUE(std::filesystem::exists(h.home.data_dir() / "pending-upload.json"));
  EXPECT_EQ(h.probe->scans, 0);
}

TEST(RunLoop, CheckpointCopiesThePrimarySessionWhileUploadsRun) {
  Harness h;
  h.probe->found = {working("s1")};
  h.loop->start();
  h.uploads = {kUploadRetryLater};
  h.step();
  ASSERT_EQ(h.state().book.unsent_sessions().size(), 1u);  // the open session's copy
  EXPECT_EQ(h.state().book.unsent_sessions().front().working_sec, 30u);
  EXPECT_TRUE(std::filesystem::exists(h.home.data_dir() / "pending-upload.json"));
  h.step();
  ASSERT_EQ(h.state().book.unsent_sessions().size(), 1u);  // replaced, not added
  EXPECT_EQ(h.state().book.unsent_sessions().front().working_sec, 60u);
}

TEST(RunLoop, UploadsPauseOn401AndResumeWithANewToken) {
  Harness h;
  h.loop->start();
  h.state().book.push_unsent_sessions({testing::test_session("a-r1")});
  h.uploads = {kUploadAuthFailed};
  h.step();  // tick 1: 401
  EXPECT_TRUE(h.state().uploads_paused);
  EXPECT_EQ(h.upload_calls, 1);
  for (int i = 2; i <= 10; ++i) h.step();  // tick 10 reloads the same token
  EXPECT_EQ(h.reloads, 1);
  EXPECT_TRUE(h.state().uploads_paused);
  EXPECT_EQ(h.upload_calls, 1);
  EXPECT_EQ(h.state().book.unsent_sessions().size(), 1u);  // kept while paused

  Config repaired = Harness::paired();
  repaired.device_token = "tok-2";
  h.reloaded = repaired;
  for (int i = 11; i <= 19; ++i) h.step();
  EXPECT_EQ(h.reloads, 1);
  h.step();  // tick 20: the new token, records waiting: uploaded in this tick
  EXPECT_EQ(h.reloads, 2);
  EXPECT_NE(h.log().find("new device token found — resuming uploads"), std::string::npos);
  EXPECT_EQ(h.state().config.device_token, "tok-2");
  EXPECT_EQ(h.upload_calls, 2);
  EXPECT_TRUE(h.state().book.unsent_sessions().empty());
  EXPECT_FALSE(h.state().uploads_paused);  // and later records go out again
  h.state().book.push_unsent_sessions({testing::test_session("b-r1")});
  h.step();
  EXPECT_EQ(h.upload_calls, 3);
  EXPECT_EQ(h.reloads, 2);
}

TEST(RunLoop, NoCheckpointWhileUploadsArePaused) {
  Harness h;
  h.probe->found = {working("s1")};
  h.loop->start();
  h.uploads = {kUploadAuthFailed};
  h.step();  // the checkpoint copy, then the 401
  ASSERT_TRUE(h.state().uploads_paused);
  ASSERT_EQ(h.state().book.unsent_sessions().size(), 1u);
  const auto copy = h.state().book.unsent_sessions().front();
  h.step();
  h.step();
  ASSERT_EQ(h.state().book.unsent_sessions().size(), 1u);
  EXPECT_EQ(h.state().book.unsent_sessions().front(), copy);  // not refreshed
  EXPECT_EQ(h.state().book.open_sessions().begin()->second.working_sec, 90u);
}

TEST(RunLoop, NewTokenWithNothingWaitingResumes) {
  Harness h;
  h.loop->start();
  h.state().book.push_unsent_sessions({testing::test_session("a-r1")});
  h.uploads = {kUploadAuthFailed};
  h.step();
  h.state().book.unsent_sessions().clear();
  Config repaired = Harness::paired();
  repaired.device_token = "tok-2";
  h.reloaded = repaired;
  for (int i = 2; i <= 10; ++i) h.step();
  EXPECT_FALSE(h.state().uploads_paused);
  EXPECT_EQ(h.state().backoff_ticks, 0u);
  EXPECT_EQ(h.upload_calls, 1);
}

TEST(RunLoop, BackoffAfterRetryLater) {
  // base(n) = 2, 4, 8, 16, 20, 20; the jitter adds up to base / 2.
  const uint64_t bases[] = {2, 4, 8, 16, 20, 20, 20};
  for (uint32_t n = 1; n <= 7; ++n) {
    const uint64_t base = bases[n - 1];
    EXPECT_EQ(upload_backoff_ticks(n, 0), base);
    EXPECT_EQ(upload_backoff_ticks(n, -5), base);
    for (int64_t nanos : {1, 7, 999'999'999, 123'456'789}) {
      const uint64_t got = upload_backoff_ticks(n, kStartSecs * kSec + nanos);
      EXPECT_GE(got, base);
      EXPECT_LE(got, base + base / 2);
      EXPECT_EQ(got, base + static_cast<uint64_t>(nanos) % (base / 2 + 1));
    }
  }

  // In the loop: five retries in a row skip 2, 4, 8, 16 and 20 ticks (the
  // manual clock's nanoseconds are 0).
  Harness h;
  h.loop->start();
  h.state().book.push_unsent_sessions({testing::test_session("a-r1")});
  h.uploads = {kUploadRetryLater, kUploadRetryLater, kUploadRetryLater, kUploadRetryLater, kUploadRetryLater};
  std::vector<int> attempt_ticks;
  for (int tick = 1; tick <= 60 && h.upload_calls < 6; ++tick) {
    const int before = h.upload_calls;
    h.step();
    if (h.upload_calls != before) attempt_ticks.push_back(tick);
  }
  EXPECT_EQ(attempt_ticks, (std::vector<int>{1, 4, 9, 18, 35, 56}));
  EXPECT_EQ(h.state().upload_failures, 0u);  // the sixth was accepted
}

TEST(RunLoop, UpdateSchedule) {
  Harness h;
  h.env["VANTREL_NO_AUTO_UPDATE"] = "1";
  update_required_flag().store(false);
  h.loop->start();
  for (int i = 0; i < 4; ++i) h.step();  // 0, 30, 60, 90 s: not yet
  EXPECT_TRUE(h.workers_started.empty());
  h.step();  // 120 s
  ASSERT_EQ(h.workers_started, std::vector<bool>{false});
  EXPECT_EQ(h.state().update_reason, "auto-update is off");

  h.step();  // nothing yet: the worker stays pending
  h.worker->try_send({UpdateReply::Kind::available, "0.3.5"});
  h.worker->close();
  h.step();
  EXPECT_EQ(h.state().pending_update_worker, nullptr);
  const std::string line = "update: 0.3.5 is available (auto-update is off) — run `vantrel-agent update`";
  EXPECT_NE(h.log().find(line), std::string::npos) << h.log();

  // The service asks for an update: the next check within 600 s, not 6 h.
  update_required_flag().store(true);
  int ticks = 0;
  while (h.workers_started.size() < 2 && ticks < 40) {
    h.step();
    ++ticks;
  }
  update_required_flag().store(false);
  EXPECT_EQ(h.workers_started.size(), 2u);
  EXPECT_LE(ticks, 21);
  h.worker->try_send({UpdateReply::Kind::available, "0.3.5"});
  h.worker->close();
  h.step();
  size_t count = 0;
  const std::string log = h.log();
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u);  // once per new version

  // A worker that ended without a reply is forgotten and the schedule goes on.
  h.state().update_due_mono_ns = 0;
  h.step();
  ASSERT_EQ(h.workers_started.size(), 3u);
  h.worker->close();
  h.state().update_due_mono_ns = 0;
  h.step();
  EXPECT_EQ(h.workers_started.size(), 4u);
  h.worker->try_send({UpdateReply::Kind::failed, "no route to host"});
  h.worker->close();
  h.step();
  EXPECT_NE(h.log().find("update check: no route to host"), std::string::npos);
}

// An update worker that fails (here its check throws) ends without a
// reply but with its channel closed: the loop forgets it and starts the
// next check at its time, not never again.
TEST(RunLoop, AnUpdateWorkerThatFailsIsForgottenAndTheNextCheckComes) {
  Harness h;
  update_required_flag().store(false);
  int started = 0;
  h.loop = std::make_unique<AgentLoop>(Harness::paired(), ProbeList{}, h.clock, [&] {
    LoopServices services;
    services.reload_config = [] { return Harness::paired(); };
    services.env = [](const std::string&) { return std::optional<std::string>(); };
    services.beat = [](const BeatInputs&) { return std::optional<BeatSent>(); };
    services.upload = [](const Config&, AiSessionBuffer&) { return kUploadDone; };
    services.park = [&h](std::chrono::nanoseconds limit) { h.clock.advance_ns(limit.count()); };
    services.start_update_worker = [&started](bool) {
      ++started;
      return start_reply_worker<UpdateReply>("update", []() -> UpdateReply {
        throw std::runtime_error("the check broke");
      });
    };
    return services;
  }());
  h.loop->start();
  h.state().update_due_mono_ns = 0;
  h.step();
  ASSERT_EQ(started, 1);
  ASSERT_NE(h.state().pending_update_worker, nullptr);
  const auto worker = h.state().pending_update_worker;
  EXPECT_EQ(worker->receive(), std::nullopt);  // closed, without a reply
  h.step();
  EXPECT_EQ(h.state().pending_update_worker, nullptr);
  EXPECT_EQ(started, 1);
  h.state().update_due_mono_ns = 0;
  h.step();
  EXPECT_EQ(started, 2);
}

TEST(RunLoop, UpdateReasons) {
  Config on = Harness::paired();
  Config off = on;
  off.auto_update = false;
  std::map<std::string, std::string> vars;
  auto env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(update_reason(off, env, "key"), "auto-update is off");
  EXPECT_EQ(update_reason(on, env, " "), "this build has no updater key — reinstall with install-agent.sh");
  EXPECT_EQ(update_reason(on, env, "key"), "not running under systemd");
  vars["INVOCATION_ID"] = "abc";
  EXPECT_EQ(update_reason(on, env, "key"), std::nullopt);
  vars["VANTREL_NO_AUTO_UPDATE"] = "0";
  EXPECT_EQ(update_reason(on, env, "key"), std::nullopt);
  vars["VANTREL_NO_AUTO_UPDATE"] = "1";
  EXPECT_EQ(update_reason(on, env, ""), "auto-update is off");
}

TEST(RunLoop, InstalledUpdateTakesTheStopPath) {
  Harness h;
  h.probe->found = {working("s1")};
  h.loop->start();
  h.state().update_due_mono_ns = 0;
  h.uploads = {kUploadRetryLater};
  EXPECT_EQ(h.step(), AgentLoop::TickEnd::wait);
  h.worker->try_send({UpdateReply::Kind::installed, "0.3.5"});
  h.worker->close();
  EXPECT_EQ(h.loop->tick(), AgentLoop::TickEnd::stop);
  EXPECT_NE(h.log().find("update: installed 0.3.5 — restarting"), std::string::npos);
}

TEST(RunLoop, WaitEndsAtOnceOnAStopRequest) {
  Harness h;
  h.loop->start();
  const int64_t before = h.clock.mono_ns();
  EXPECT_FALSE(h.loop->wait());
  EXPECT_EQ(h.clock.mono_ns() - before, 30 * kSec);
  stop_requested().store(true);
  EXPECT_TRUE(h.loop->wait());
  stop_requested().store(false);
  EXPECT_EQ(h.clock.mono_ns() - before, 30 * kSec);
}

TEST(RunLoop, StopPathFlushesSpillsAndUploadsOnce) {
  Harness h;
  h.probe->found = {working("s1"), working("s2", "/other")};
  h.loop->start();
  h.uploads = {kUploadRetryLater};
  h.step();
  const int calls = h.upload_calls;
  h.uploads = {kUploadRetryLater};
  h.loop->stop();
  EXPECT_NE(h.log().find("stopping — flushing open sessions before exit"), std::string::npos);
  EXPECT_TRUE(h.state().book.open_sessions().empty());
  EXPECT_EQ(h.upload_calls, calls + 1);
  const std::string spill = testing::read_file(h.home.data_dir() / "pending-upload.json");
  EXPECT_NE(spill.find(R"("externalId":"s1-r)"), std::string::npos) << spill;
  EXPECT_NE(spill.find(R"("externalId":"s2-r)"), std::string::npos) << spill;

  // Paused after a 401: no last upload, the spill keeps everything.
  Harness p;
  p.probe->found = {working("s1")};
  p.loop->start();
  p.uploads = {kUploadAuthFailed};
  p.step();
  const int paused_calls = p.upload_calls;
  p.loop->stop();
  EXPECT_EQ(p.upload_calls, paused_calls);
  EXPECT_TRUE(std::filesystem::exists(p.home.data_dir() / "pending-upload.json"));
}

TEST(RunLoop, StartReplaysTheSpillAndRewritesIt) {
  const std::string file =
      R"({"segments":[],"ai_sessions":[)"
      R"({"tool":"t","start":"s","end":"e","workingSec":1,"waitingSec":0,"stalledSec":0,"source":"probe","externalId":"x1"},)"
      R"({"tool":"t","start":"s","end":"e","workingSec":2,"waitingSec":0,"stalledSec":0,"source":"probe","externalId":"x2"},)"
      R"({"tool":"t","start":"s","end":"e","workingSec":3,"waitingSec":0,"stalledSec":0,"source":"probe","externalId":"x3"}]})";
  Harness h;
  h.home.write("Library/Application Support/vantrel/pending-upload.json", file);
  h.loop->start();
  EXPECT_EQ(h.state().book.unsent_sessions().size(), 3u);
  EXPECT_NE(h.log().find("replaying 3 unsent AI session(s) from the last run"), std::string::npos);
  EXPECT_NE(h.log().find(std::string("headless agent 0.3.4 running, server ") + build::kServiceUrl), std::string::npos);
  // Rewritten as this program's own: each record names its writer.
  std::string rewritten = file;
  for (size_t at = rewritten.find(R"("externalId":"x)"); at != std::string::npos;
       at = rewritten.find(R"("externalId":"x)", at + 1))
    rewritten.insert(rewritten.find('}', at), R"(,"program":"desktop")");
  EXPECT_EQ(testing::read_file(h.home.data_dir() / "pending-upload.json"), rewritten);
}

}  // namespace
}  // namespace vantrel
