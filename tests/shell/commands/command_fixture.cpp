#include "shell/commands/command_fixture.h"

#include "core/data_dir.h"

namespace vantrel::testing {

AppState fresh_app_state() {
  Config config = default_config();
  config.listener_key = "vrq_" + std::string(48, 'a');
  AppState s;
  s.config = std::make_shared<SharedConfig>(std::move(config));
  s.segments = std::make_shared<SharedSegments>();
  s.ai_sessions = std::make_shared<SharedAiSessions>();
  s.running = std::make_shared<SharedFlag>(true);
  s.auth_failed = std::make_shared<SharedFlag>(false);
  s.today = std::make_shared<TodayCounters>();
  s.connect_state = std::make_shared<SharedText>("idle");
  s.connect_attempt = std::make_shared<std::atomic<uint64_t>>(0);
  s.activity = std::make_shared<SharedActivity>();
  s.widget = std::make_shared<SharedWidget>();
  s.icons = std::make_shared<SharedAppIcons>();
  s.extension_keyed_ping_at = std::make_shared<std::atomic<int64_t>>(0);
  s.extension_ping_at = std::make_shared<std::atomic<int64_t>>(0);
  s.project_prompt = std::make_shared<SharedProjectPrompt>();
  return s;
}

CommandTest::CommandTest() {
  context = std::make_shared<CommandContext>(make_command_context(state, app_slot, screen));
  context->clock = &clock;
  context->start_crash_sender = nullptr;  // the build's sender is no test's business
  *app_slot->lock() = shell.handle();
  ShellParts parts;
  parts.invoke = make_invoke_handler(context);
  EXPECT_TRUE(shell.build(std::move(parts), AppContext{}));
}

InvokeOutcome CommandTest::call(const std::string& command, const std::string& args) {
  std::optional<InvokeOutcome> outcome = shell.invoke("mini", command, args);
  EXPECT_TRUE(outcome) << command << " sent no reply";
  return outcome.value_or(InvokeOutcome{false, "no reply"});
}

std::string CommandTest::ok(const std::string& command, const std::string& args) {
  InvokeOutcome outcome = call(command, args);
  EXPECT_TRUE(outcome.ok) << command << " " << args << " rejected: " << outcome.json;
  return outcome.json;
}

std::string CommandTest::rejected(const std::string& command, const std::string& args) {
  InvokeOutcome outcome = call(command, args);
  EXPECT_FALSE(outcome.ok) << command << " " << args << " answered " << outcome.json;
  auto text = nlohmann::json::parse(outcome.json, nullptr, false);
  return text.is_string() ? text.get<std::string>() : outcome.json;
}

std::string CommandTest::config_file() const { return read_file(data_file("config.json")); }

}  // namespace vantrel::testing
