// vantrel-agent on the X display: what is in front becomes segments, a
// finished segment is uploaded, and the open one is in pending-upload.json
// after SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/settings.h"
#include "core/spill.h"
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

bool any_segment_of(const std::vector<testing::RecordedRequest>& requests, const std::string& app) {
  for (const auto& r : requests) {
    const ojson body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("segments")) continue;
    for (const auto& s : body["segments"])
      if (s.value("appName", "") == app) return true;
  }
  return false;
}

TEST(ActivityCapture, WindowsInFrontBecomeSegmentsUploadedAndSpilledOnSigterm) {
  if (!testing::has_display()) GTEST_SKIP() << "no X display";
  TestDisplay display;
  if (!display.get() || !display.has_window_manager()) GTEST_SKIP() << "no window manager on the display";

  // Waits while another black-box test holds the built-in port.
  auto service = std::make_unique<StandInService>(StandInService::kBuiltInPort);
  ASSERT_EQ(service->port(), StandInService::kBuiltInPort);
  service->always("POST", "/api/ingest", Reply{200, "{}"});

  TestWindow first(display, 400, 300);
  first.set_class("vantrel-first", "VantrelFirstApp");
  first.set_utf8_title("first window");
  first.map();
  ASSERT_TRUE(first.activate());

  TempHome home;
  Config config = default_config();
  config.device_token = "vant_capture_token";
  config.tracking = true;
  config.screenshots = false;
  config.ocr = false;
  config.privacy_v2 = false;  // start-up sets it and saves: the sign that it runs
  home.write("Library/Application Support/vantrel/config.json", config_to_pretty_json(config));
  ChildProcess agent(VANTREL_AGENT_BINARY, {}, home.path());
  const auto config_path = home.data_dir() / "config.json";
  const auto started = [&] { return read_file(config_path).find("\"privacy_v2\": true") != std::string::npos; };
  ASSERT_TRUE(testing::eventually(started, std::chrono::seconds(30))) << agent.output();
  // The setup step has run once the program asks the service anything (its
  // update check): its widget is on screen by then, so the first window is
  // put in front again before the sampler's segments are looked at.
  ASSERT_TRUE(testing::eventually([&] { return !service->requests().empty(); }, std::chrono::seconds(60)))
      << agent.output();
  ASSERT_TRUE(first.activate());

  // A few seconds of the first window, then another one in front: the first
  // segment closes into the buffer and the uploader's first cycle sends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  TestWindow second(display, 400, 300);
  second.set_class("vantrel-second", "VantrelSecondApp");
  second.set_utf8_title("second window");
  second.map();
  ASSERT_TRUE(second.activate());
  const auto first_uploaded = [&] { return any_segment_of(service->requests_to("/api/ingest"), "VantrelFirstApp"); };
  ASSERT_TRUE(testing::eventually(first_uploaded, std::chrono::seconds(60))) << agent.output();

  // The second window's segment is still open at SIGTERM: the exit closes it
  // into the spill file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  agent.send_signal(SIGTERM);
  const auto ended = agent.wait(std::chrono::seconds(15));
  ASSERT_TRUE(ended) << agent.output();
  ASSERT_EQ(ended->exit_status, 0) << agent.output();
  auto spill = parse_spill(read_file(home.data_dir() / kSpillFileName));
  ASSERT_TRUE(spill) << spill.error() << agent.output();
  const Segment* last = nullptr;
  for (const auto& s : spill->segments)
    if (s.app_name == "VantrelSecondApp") last = &s;
  ASSERT_NE(last, nullptr) << read_file(home.data_dir() / kSpillFileName);
  EXPECT_EQ(last->window_title, "second window");
  EXPECT_LT(last->start, last->end);
}

}  // namespace
}  // namespace vantrel
