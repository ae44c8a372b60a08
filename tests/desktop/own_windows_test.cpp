// vantrel-agent on the X display with its widget brought in front: the
// program's own window is never recorded as the application in front, and
// the user's window before it goes on.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "core/settings.h"
#include "core/spill.h"
#include "core/time_format.h"
#include "platform/test_x11_window.h"
#include "support/child_process.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::Reply;
using testing::StandInService;
using testing::TempHome;
using testing::TestDisplay;
using testing::TestWindow;

// A 32-bit property of `w` (a window list or a process id), empty when unset.
std::vector<unsigned long> cardinals(TestDisplay& display, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display.get(), w, display.atom(name), 0, 4096, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data) XFree(data);
  return out;
}

// The program's mapped client window the window manager lists, if any.
Window window_of(TestDisplay& display, pid_t pid) {
  for (unsigned long w : cardinals(display, display.root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto owner = cardinals(display, w, "_NET_WM_PID", XA_CARDINAL);
    if (!owner.empty() && static_cast<pid_t>(owner[0]) == pid) return static_cast<Window>(w);
  }
  return None;
}

TEST(OwnWindows, TheWidgetInFrontIsNeverTheApplicationInFront) {
  if (!testing::has_display()) GTEST_SKIP() << "no X display";
  TestDisplay display;
  if (!display.get() || !display.has_window_manager()) GTEST_SKIP() << "no window manager on the display";

  auto service = std::make_unique<StandInService>(StandInService::kBuiltInPort);
  ASSERT_EQ(service->port(), StandInService::kBuiltInPort);
  service->always("POST", "/api/ingest", Reply{200, "{}"});

  TestWindow user(display, 400, 300);
  user.set_class("vantrel-user", "VantrelUserApp");
  user.set_utf8_title("the user's work");
  user.map();
  ASSERT_TRUE(user.activate());

  TempHome home;
  Config config = default_config();
  config.device_token = "vant_own_windows";
  config.tracking = true;
  config.screenshots = false;
  config.ocr = false;
  home.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path());
  Window widget = None;
  ASSERT_TRUE(testing::eventually([&] { return (widget = window_of(display, agent.pid())) != None; },
                                  std::chrono::seconds(60)))
      << agent.output();
  ASSERT_TRUE(user.activate());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  // The user clicks the widget (shown without the focus, it takes it once
  // pressed) and it stays in front for a while.
  ChildProcess click("/usr/bin/xdotool", {"mousemove", "--window", std::to_string(widget), "32", "32", "click", "1"},
                     home.path());
  ASSERT_TRUE(click.wait(std::chrono::seconds(10))) << click.output();
  ASSERT_TRUE(testing::eventually([&] { return display.active_window() == widget; })) << agent.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_EQ(display.active_window(), widget);

  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << agent.output();
  ASSERT_EQ(ended->exit_status, 0) << agent.output();

  // Every record, uploaded or spilled, is the user's window; its last one
  // runs to the exit, through the seconds the widget was in front.
  std::vector<Segment> all;
  for (const auto& r : service->requests_to("/api/ingest")) {
    const ojson body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("segments")) continue;
    for (const auto& s : body["segments"]) all.push_back(Segment{s.value("start", ""), s.value("end", ""),
                                                                 s.value("appName", "")});
  }
  auto spill = parse_spill(read_file(home.data_dir() / kSpillFileName));
  ASSERT_TRUE(spill) << spill.error() << agent.output();
  all.insert(all.end(), spill->segments.begin(), spill->segments.end());
  ASSERT_FALSE(all.empty()) << agent.output();
  for (const auto& s : all) EXPECT_EQ(s.app_name, "VantrelUserApp") << s.start << " to " << s.end;
  const Segment* last = nullptr;
  for (const auto& s : spill->segments)
    if (s.app_name == "VantrelUserApp" && (!last || s.end > last->end)) last = &s;
  ASSERT_NE(last, nullptr) << read_file(home.data_dir() / kSpillFileName);
  EXPECT_EQ(last->window_title, "the user's work");
  const auto secs = [](const std::string& t) { return parse_rfc3339_ns(t).value_or(0) / kNsPerSec; };
  EXPECT_GE(secs(last->end) - secs(last->start), 5)
      << last->start << " to " << last->end;
}

}  // namespace
}  // namespace vantrel
