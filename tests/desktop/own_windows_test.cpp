// vantrel-agent on the X display with its widget brought in front: the
// program's own window is never recorded as the application in front, and
// the user's window before it goes on.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// The program started paired on the display, with the user's window in
// front; the stand-in service takes its uploads.
class OwnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::has_display()) GTEST_SKIP() << "no X display";
    if (!display_.get() || !display_.has_window_manager()) GTEST_SKIP() << "no window manager on the display";
    service_ = std::make_unique<StandInService>(StandInService::kBuiltInPort);
    ASSERT_EQ(service_->port(), StandInService::kBuiltInPort);
    service_->always("POST", "/api/ingest", Reply{200, "{}"});

    user_ = std::make_unique<TestWindow>(display_, 400, 300);
    user_->set_class("vantrel-user", "VantrelUserApp");
    user_->set_utf8_title("the user's work");
    user_->map();
    ASSERT_TRUE(user_->activate());

    Config config = default_config();
    config.device_token = "vant_own_windows";
    config.tracking = true;
    config.screenshots = false;
    config.ocr = false;
    home_.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
    agent_ = std::make_unique<ChildProcess>(VANTREL_AGENT_BINARY, std::vector<std::string>{}, home_.path());
    ASSERT_TRUE(testing::eventually([&] { return (widget_ = window_of(display_, agent_->pid())) != None; },
                                    std::chrono::seconds(60)))
        << agent_->output();
    ASSERT_TRUE(user_->activate());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }

  // The user clicks the widget (shown without the focus, it takes it once
  // pressed).
  void click_the_widget() {
    ChildProcess click("/usr/bin/xdotool",
                       {"mousemove", "--window", std::to_string(widget_), "32", "32", "click", "1"}, home_.path());
    ASSERT_TRUE(click.wait(std::chrono::seconds(10))) << click.output();
    ASSERT_TRUE(testing::eventually([&] { return display_.active_window() == widget_; })) << agent_->output();
  }

  // Ends the program; every record it uploaded or spilled, and the spilled
  // ones.
  void end_the_program(std::vector<Segment>& all, Spill& spill) {
    agent_->send_signal(SIGTERM);
    const auto ended = agent_->wait(std::chrono::seconds(15));
    ASSERT_TRUE(ended) << agent_->output();
    ASSERT_EQ(ended->exit_status, 0) << agent_->output();
    for (const auto& r : service_->requests_to("/api/ingest")) {
      const ojson body = ojson::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("segments")) continue;
      for (const auto& s : body["segments"])
        all.push_back(Segment{s.value("start", ""), s.value("end", ""), s.value("appName", "")});
    }
    // Nothing is left to spill when everything went up.
    if (std::filesystem::exists(home_.data_dir() / kSpillFileName)) {
      auto read = parse_spill(read_file(home_.data_dir() / kSpillFileName));
      ASSERT_TRUE(read) << read.error() << agent_->output();
      spill = std::move(*read);
    }
    all.insert(all.end(), spill.segments.begin(), spill.segments.end());
    ASSERT_FALSE(all.empty()) << agent_->output();
  }

  static int64_t secs(const std::string& t) { return parse_rfc3339_ns(t).value_or(0) / kNsPerSec; }

  TestDisplay display_;
  std::unique_ptr<StandInService> service_;
  std::unique_ptr<TestWindow> user_;
  TempHome home_;
  std::unique_ptr<ChildProcess> agent_;
  Window widget_ = None;
};

TEST_F(OwnWindows, TheWidgetInFrontIsNeverTheApplicationInFront) {
  click_the_widget();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_EQ(display_.active_window(), widget_);

  // Every record, uploaded or spilled, is the user's window; its last one
  // runs to the exit, through the seconds the widget was in front.
  std::vector<Segment> all;
  Spill spill;
  ASSERT_NO_FATAL_FAILURE(end_the_program(all, spill));
  for (const auto& s : all) EXPECT_EQ(s.app_name, "VantrelUserApp") << s.start << " to " << s.end;
  const Segment* last = nullptr;
  for (const auto& s : spill.segments)
    if (s.app_name == "VantrelUserApp" && (!last || s.end > last->end)) last = &s;
  ASSERT_NE(last, nullptr) << read_file(home_.data_dir() / kSpillFileName);
  EXPECT_EQ(last->window_title, "the user's work");
  EXPECT_GE(secs(last->end) - secs(last->start), 5) << last->start << " to " << last->end;
}

// The user closes the window while the widget is in front: its time ends
// there, though the widget stays in front until the exit.
TEST_F(OwnWindows, AWindowClosedBehindTheWidgetIsNoLongerCredited) {
  click_the_widget();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const Window gone = user_->id();
  user_.reset();  // destroyed: the window manager drops it from its list
  ASSERT_TRUE(testing::eventually([&] {
    const auto listed = cardinals(display_, display_.root(), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(listed.begin(), listed.end(), gone) == listed.end();
  }));
  const int64_t closed = system_clock().wall_secs();
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  ASSERT_EQ(display_.active_window(), widget_);

  std::vector<Segment> all;
  Spill spill;
  ASSERT_NO_FATAL_FAILURE(end_the_program(all, spill));
  int64_t last_end = 0;
  for (const auto& s : all) {
    EXPECT_EQ(s.app_name, "VantrelUserApp") << s.start << " to " << s.end;
    last_end = std::max(last_end, secs(s.end));
  }
  // The first tick after the close (about a second later) finds it gone;
  // without the check it would run to the exit, 6 s on.
  EXPECT_LE(last_end, closed + 2) << read_file(home_.data_dir() / kSpillFileName);
  EXPECT_GE(last_end, closed - 3) << "credited while the widget was in front and the window open";
}

}  // namespace
}  // namespace vantrel
