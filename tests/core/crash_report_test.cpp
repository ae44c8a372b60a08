// Error events, the scrubber, crash-event files and their sender.
#include "core/crash_report.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "core/data_dir.h"
#include "core/failure_hooks.h"
#include "core/threads.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Reply;
using testing::StandInService;
using testing::TempHome;

const std::string kKey = "0123456789abcdef0123456789abcdef01234567";

void put_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(CrashReport, ScrubTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"GET https://api.vantrel.example/v1/x?token=abc failed", "GET https://api.vantrel.example/… failed"},
           {"to https://api.vantrel.example now", "to https://api.vantrel.example now"},
           {"https://user:secret@api.vantrel.example/path", "https://api.vantrel.example/…"},
           {"https://user:secret@api.vantrel.example", "https://api.vantrel.example"},
           {"mail ada@example.com please", "mail [email] please"},
           {"handle @someone here", "handle @someone here"},
           {"key=vrq_0123456789abcdef0123456789abcdef0123456789abcdef, again",
            "key=vrq_…, again"},
           {"Authorization: Bearer dev-tok-123 rejected", "Authorization: Bearer [token] rejected"},
           {"bearer  dev-tok-123", "bearer  [token]"},
           {"two  spaces\tand\u3000ideographic", "two  spaces\tand\u3000ideographic"},
           {"", ""},
           {" ", " "},
       })
    EXPECT_EQ(scrub_message(c.in), c.out) << c.in;
  EXPECT_EQ(scrub_tokens("ftp://h.example#frag"), "ftp://h.example/…");
  const std::string long_text(1500, 'x');
  EXPECT_EQ(scrub_message(long_text), std::string(1000, 'x'));
  std::string many_chars;
  for (int i = 0; i < 1200; ++i) many_chars += "\xc3\xa9";
  EXPECT_EQ(scrub_message(many_chars).size(), 2000u);  // characters, not bytes
}

TEST(CrashReport, EventShape) {
  const nlohmann::json e = build_error_event("panic", "failed at https://h.example/x", std::string("src/a.cpp:3"),
                                             "desktop", nlohmann::json{{"thread", "main"}});
  const std::string text = e.dump();
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_LT(text.find("\"environment\""), text.find("\"event_id\""));
  EXPECT_EQ(e["environment"], "production");
  EXPECT_TRUE(std::regex_match(e["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(e["exception"], (nlohmann::json{{"stacktrace", nlohmann::json::array()},
                                            {"type", "panic"},
                                            {"value", "failed at https://h.example/…"}}));
  EXPECT_EQ(e["extra"], (nlohmann::json{{"details", {{"thread", "main"}}}, {"location", "src/a.cpp:3"}}));
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["message"], "failed at https://h.example/…");
  EXPECT_EQ(e["release"], "0.3.4");
  EXPECT_EQ(e["sdk"], (nlohmann::json{{"name", "vantrel-desktop"}, {"version", "0.3.4"}}));
  EXPECT_EQ(e["tags"]["surface"], "desktop");
  EXPECT_EQ(e["tags"]["os"], "linux");
  EXPECT_TRUE(e["tags"]["arch"] == "x86_64" || e["tags"]["arch"] == "aarch64");
  EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(e.size(), 11u);

  const nlohmann::json ui = build_error_event("ui-error", "x", std::nullopt, "desktop-ui",
                                              nlohmann::json{{"stack", nullptr}});
  EXPECT_EQ(ui["level"], "error");
  EXPECT_TRUE(ui["extra"]["location"].is_null());
  EXPECT_NE(ui["event_id"], e["event_id"]);
}

TEST(CrashReport, WritingKeepsAtMostFourOlderFiles) {
  TempHome home;
  const fs::path dir = data_dir();
  // Names as the writer makes them: nanoseconds, so older ones sort first.
  for (const char* n : {"crash-1000000000000000100.json", "crash-1000000000000000200.json",
                        "crash-1000000000000000300.json", "crash-1000000000000000400.json",
                        "crash-1000000000000000500.json", "crash-1000000000000000600.json", "crash-.txt", "other.json"})
    put_file(dir / n, "{}");
  put_file(dir / "crash-\xff.json", "{}");  // not valid UTF-8: not one of ours
  write_crash_file(build_error_event("panic", "m", std::nullopt, "desktop", nlohmann::json::object()));
  auto files = names(list_crash_files());
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], "crash-1000000000000000300.json");
  EXPECT_EQ(files[3], "crash-1000000000000000600.json");
  EXPECT_TRUE(fs::exists(dir / "crash-.txt"));
  EXPECT_TRUE(fs::exists(dir / "crash-\xff.json"));
  const std::string newest = read_file(dir / files[4]);
  auto parsed = nlohmann::json::parse(newest);
  EXPECT_EQ(parsed["message"], "m");
  EXPECT_EQ(newest, parsed.dump());  // compact, sorted
  EXPECT_EQ(fs::status(dir / files[4]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(is_crash_file_name("crash-1.json"));
  EXPECT_FALSE(is_crash_file_name("crash.json"));
  EXPECT_FALSE(is_crash_file_name("xcrash-1.json"));
  EXPECT_FALSE(is_crash_file_name("crash-1.json.tmp"));
}

TEST(CrashReport, SenderDeletesDeliveredAndRefusedAndStopsOtherwise) {
  TempHome home;
  const fs::path dir = data_dir();
  put_file(dir / "crash-1.json", "{\"n\":1}");
  put_file(dir / "crash-2.json", "{\"n\":2}");
  put_file(dir / "crash-3.json", "{\"n\":3}");
  put_file(dir / "crash-4.json", "{\"n\":4}");
  StandInService service;
  service.handle("POST", "/api/v1/events", [](const testing::RecordedRequest& r) {
    if (r.body == "{\"n\":1}") return Reply{200, "{}"};
    if (r.body == "{\"n\":2}") return Reply{413, "{}"};
    return Reply{503, "{}"};
  });
  auto paths = list_crash_files();
  paths.insert(paths.begin() + 1, dir / "crash-0-missing.json");  // unreadable: skipped
  send_error_events(paths, kKey, service.url() + "/api/v1/events");
  EXPECT_EQ(names(list_crash_files()), (std::vector<std::string>{"crash-3.json", "crash-4.json"}));
  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("x-vantrel-client"));
  EXPECT_EQ(sent[2].body, "{\"n\":3}");

  // No connection: everything stays for a later start.
  int closed;
  {
    StandInService gone;
    closed = gone.port();
  }
  send_error_events(list_crash_files(), kKey, "http://127.0.0.1:" + std::to_string(closed) + "/api/v1/events");
  EXPECT_EQ(list_crash_files().size(), 2u);
  // Plain http to another machine would expose the key: never sent.
  send_error_events(list_crash_files(), kKey, "http://errors.vantrel.example/api/v1/events");
  EXPECT_EQ(list_crash_files().size(), 2u);
}

TEST(CrashReport, StartSenderNeedsFilesAndAKey) {
  TempHome home;
  StandInService service;
  service.always("POST", "/api/v1/events", Reply{200, "{}"});
  const std::string endpoint = service.url() + "/api/v1/events";
  EXPECT_FALSE(start_crash_sender(kKey, endpoint));  // nothing waiting
  put_file(data_dir() / "crash-7.json", "{}");
  EXPECT_FALSE(start_crash_sender("", endpoint));  // a build without a key sends nothing
  if (std::string(build::kErrorKey).empty()) start_crash_sender();
  EXPECT_TRUE(fs::exists(data_dir() / "crash-7.json"));
  ASSERT_TRUE(start_crash_sender(kKey, endpoint));
  ASSERT_TRUE(service.wait_for_requests(1, "/api/v1/events"));
  for (int i = 0; i < 200 && fs::exists(data_dir() / "crash-7.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(data_dir() / "crash-7.json"));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(CrashReportDeathTest, FailureLeavesACrashEventFile) {
  TempHome home;
  EXPECT_EXIT(
      {
        install_crash_report_hook("agent");
        auto t = spawn_thread("heartbeat", kStack2MiB, false, [] { fatal("lost https://u:p@h.example/x"); });
        t->join();
        ::_exit(0);  // the worker ended alone
      },
      ::testing::ExitedWithCode(0), "thread 'heartbeat' panicked");
  auto files = list_crash_files();
  ASSERT_EQ(files.size(), 1u);
  auto event = nlohmann::json::parse(read_file(files[0]));
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["type"], "panic");
  EXPECT_EQ(event["message"], "lost https://h.example/…");
  EXPECT_EQ(event["tags"]["surface"], "agent");
  EXPECT_EQ(event["extra"]["details"], (nlohmann::json{{"thread", "heartbeat"}}));
  EXPECT_TRUE(std::regex_match(event["extra"]["location"].get<std::string>(),
                               std::regex("tests/core/crash_report_test\\.cpp:[0-9]+")));

  EXPECT_EXIT(
      {
        install_crash_report_hook("desktop");
        spawn_thread("", kStack2MiB, false, [] { throw 42; })->join();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  files = list_crash_files();
  ASSERT_EQ(files.size(), 2u);
  event = nlohmann::json::parse(read_file(files[1]));
  EXPECT_EQ(event["message"], "panic");  // no text carried
  EXPECT_EQ(event["extra"]["details"], (nlohmann::json{{"thread", "unnamed"}}));
  EXPECT_TRUE(event["extra"]["location"].is_null());
}

}  // namespace
}  // namespace vantrel
