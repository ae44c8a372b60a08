// The tray menu on the fake shell: its items, every menu item's effect,
// the "update" slot and the refresher's texts.
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/server_url.h"
#include "shell/fake/fake_shell.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::TempHome;

std::string text_of(const FakeShell& shell, const std::string& id) {
  for (const TrayItem& item : shell.tray_items())
    if (item.id == id) return item.text;
  return "(none)";
}

struct TrayOnFakeShell : ::testing::Test {
  TempHome home;
  FakeShell shell;
  ManualClock clock;
  TrayHandles h{std::make_shared<SharedConfig>(default_config()), std::make_shared<SharedActivity>(),
                std::make_shared<SharedWidget>(), &clock, nullptr};
  TrayMenu menu;

  void build(bool tracking, const std::string& token = "vant_t") {
    {
      auto c = h.config->lock();
      c->tracking = tracking;
      c->device_token = token;
    }
    ASSERT_TRUE(build_tray(shell.handle(), h, menu));
  }
};

TEST_F(TrayOnFakeShell, BuildsTheMenuInOrder) {
  build(true);
  const std::vector<TrayItem> items = shell.tray_items();
  ASSERT_EQ(items.size(), 7u);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"today", "Today: 0m", false},         {"", "", false},
      {"open", "Open Vantrel", true},        {"dashboard", "Open my dashboard", true},
      {"widget", "Hide floating widget", true}, {"pause", "Pause tracking", true},
      {"quit", "Quit Vantrel", true}};
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(std::tie(items[i].id, items[i].text, items[i].enabled), want[i]) << i;
  EXPECT_EQ(shell.tray_tooltip(), "Vantrel — tracking quietly");
  EXPECT_EQ(tray_menu_items(false)[5].text, "Resume tracking");
  EXPECT_TRUE(menu.attached());
}

TEST_F(TrayOnFakeShell, PauseAndResume) {
  build(true);
  shell.click_tray_item("pause");
  EXPECT_EQ(text_of(shell, "pause"), "Resume tracking");
  const ConfigFileRead paused = read_config_file();
  ASSERT_EQ(paused.kind, ConfigFileRead::Kind::ok);
  EXPECT_FALSE(paused.config.tracking);
  EXPECT_EQ(paused.config.pause, (Pause{"manual", std::nullopt, clock.wall_secs()}));

  shell.click_tray_item("pause");
  EXPECT_EQ(text_of(shell, "pause"), "Pause tracking");
  EXPECT_TRUE(read_config_file().config.tracking);
  EXPECT_FALSE(read_config_file().config.pause);

  // Unpaired: a resume lifts the pause but cannot track.
  h.config->lock()->device_token.clear();
  shell.click_tray_item("pause");  // pauses
  shell.click_tray_item("pause");  // resumes
  EXPECT_EQ(text_of(shell, "pause"), "Resume tracking");
  EXPECT_FALSE(h.config->lock()->tracking);
  EXPECT_FALSE(h.config->lock()->pause);
}

TEST_F(TrayOnFakeShell, WidgetOpenDashboardQuitAndUnknown) {
  build(true);
  show_widget(*shell.handle(), h.widget_handles());
  shell.click_tray_item("widget");
  EXPECT_FALSE(shell.window("mini")->visible);
  EXPECT_EQ(text_of(shell, "widget"), "Show floating widget");

  *h.widget->lock() = WidgetState{WidgetMode::panel, true};
  shell.click_tray_item("widget");  // shown again as the dot, not the panel
  EXPECT_TRUE(shell.window("mini")->visible);
  EXPECT_EQ(h.widget->lock()->mode, WidgetMode::dot);
  EXPECT_EQ(text_of(shell, "widget"), "Hide floating widget");

  shell.click_tray_item("open");
  EXPECT_EQ(h.widget->lock()->mode, WidgetMode::panel);
  EXPECT_EQ(text_of(shell, "widget"), "Hide floating widget");

  // A close of the widget hides it and leaves the item's text alone.
  shell_windows(*shell.handle())->on_window_event(
      [this](const WindowEvent& e) { return on_window_event(*shell.handle(), h.widget_handles(), e); });
  EXPECT_TRUE(shell.fire_window_event({WindowEventKind::close_requested, "mini"}));
  EXPECT_EQ(text_of(shell, "widget"), "Hide floating widget");

  shell.click_tray_item("dashboard");
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{web_base_url(h.config->lock()->server_url)}));

  shell.click_tray_item("today");
  shell.click_tray_item("nothing");
  EXPECT_TRUE(shell.exit_requests().empty());
  shell.click_tray_item("quit");
  EXPECT_EQ(shell.exit_requests(), (std::vector<int>{0}));
}

TEST_F(TrayOnFakeShell, UpdateItemGoesOnTopOnceAndRunsTheInstall) {
  EXPECT_FALSE(menu.set_update_item("Restart to update to 1.2.0")) << "no tray yet";
  auto installed = std::make_shared<std::promise<AppHandlePtr>>();
  h.install_update = [installed](AppHandlePtr app) { installed->set_value(app); };
  build(true);
  ASSERT_TRUE(menu.set_update_item("Restart to update to 1.2.0"));
  ASSERT_TRUE(menu.set_update_item("Restart to update to 1.3.0"));
  const auto items = shell.tray_items();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].id, "update");
  EXPECT_EQ(items[0].text, "Restart to update to 1.3.0");
  EXPECT_EQ(items[1].id, "today");
  EXPECT_EQ(menu.update_item(), "Restart to update to 1.3.0");

  shell.click_tray_item("update");
  auto started = installed->get_future();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(started.get(), shell.handle());
}

TEST(TrayStatus, TodayTexts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "Today: 0s"},       {45, "Today: 45s"},         {59, "Today: 59s"},        {60, "Today: 1m"},
      {300, "Today: 5m"},     {3599, "Today: 59m"},       {3600, "Today: 1h 00m"},   {7500, "Today: 2h 05m"},
      {90061, "Today: 25h 01m"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(today_text(secs), text) << secs;
}

TEST_F(TrayOnFakeShell, RefresherTextsConvergeAndTheTooltipFollows) {
  build(true);
  TrayStatusInputs in{shell.handle(), h.config, std::make_shared<SharedFlag>(true), std::make_shared<TodayCounters>(),
                      std::make_shared<SharedFlag>(false)};
  TrayStatusMemory memory;
  refresh_tray_status(in, memory);
  EXPECT_EQ(text_of(shell, "today"), "Today: 0s");
  EXPECT_EQ(shell.tray_tooltip(), "Vantrel — tracking");

  in.today->today_sec = 90061;
  h.config->lock()->tracking = false;
  refresh_tray_status(in, memory);
  EXPECT_EQ(text_of(shell, "today"), "Today: 25h 01m");
  EXPECT_EQ(text_of(shell, "pause"), "Resume tracking");
  EXPECT_EQ(shell.tray_tooltip(), "Vantrel — paused");

  // Someone else set the item to a text that disagrees with the settings:
  // the next pass puts it right although its own last text was the same.
  shell_tray(*shell.handle())->set_item_text("pause", "Pause tracking");
  in.auth_failed->store(true);
  refresh_tray_status(in, memory);
  EXPECT_EQ(text_of(shell, "pause"), "Resume tracking");
  EXPECT_EQ(shell.tray_tooltip(), "Vantrel — signed out");
  h.config->lock()->tracking = true;
  refresh_tray_status(in, memory);
  EXPECT_EQ(shell.tray_tooltip(), "Vantrel — signed out") << "signed out whatever tracking says";
}

TEST(TrayStatus, ThreadRefreshesEachPeriodUntilStopped) {
  FakeShell shell;
  auto config = std::make_shared<SharedConfig>(default_config());
  TrayMenu menu;
  TrayHandles h{config, std::make_shared<SharedActivity>(), std::make_shared<SharedWidget>()};
  ASSERT_TRUE(build_tray(shell.handle(), h, menu));
  TrayStatusInputs in{shell.handle(), config, std::make_shared<SharedFlag>(true), std::make_shared<TodayCounters>(),
                      std::make_shared<SharedFlag>(false), std::chrono::milliseconds(5), std::make_shared<Waker>()};
  std::thread refresher([in] { run_tray_status(in); });
  in.today->today_sec = 300;
  EXPECT_TRUE(testing::eventually([&] { return text_of(shell, "today") == "Today: 5m"; }));
  in.running->store(false);
  in.waker->wake();
  refresher.join();
}

}  // namespace
}  // namespace vantrel
