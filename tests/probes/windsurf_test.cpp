// The Windsurf probe: workspace databases growing, standing still and shrinking.
#include "probes/windsurf.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/probe_fixture.h"

namespace vantrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'772'443'800;

class WindsurfTest : public ::testing::Test {
 protected:
  WindsurfTest() : clock_(kNow * 1'000'000'000) {
    context_.home = home_.path();
    context_.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    context_.clock = &clock_;
    storage_ = home_.path() / "Library/Application Support/Windsurf/User/workspaceStorage";
  }

  // Writes a workspace's database of `size` bytes modified `age` seconds ago.
  void put_db(const std::string& name, size_t size, int64_t age = 10) {
    const fs::path db = storage_ / name / "state.vscdb";
    testing::write_file(db, std::string(size, 'x'));
    testing::set_mtime_secs(db, kNow - age);
  }
  void put_workspace_json(const std::string& name, const std::string& content) {
    std::ofstream(storage_ / name / "workspace.json") << content;
  }
  std::map<std::string, SessionObservation> scan(Probe& probe) { return testing::by_id(probe.scan()); }

  TempDir home_;
  ManualClock clock_;
  ProbeContext context_;
  fs::path storage_;
};

TEST_F(WindsurfTest, SizeDecidesTheState) {
  auto probe = make_windsurf_probe(context_);
  EXPECT_EQ(probe->name(), "windsurf");
  EXPECT_FALSE(probe->available());
  EXPECT_TRUE(probe->scan().empty());

  put_db("shop", 100, 200);
  put_workspace_json("shop", R"({"folder":"file:///Users/user/shop"})");
  put_db("multi", 100);
  put_workspace_json("multi", R"({"workspace":"file:///Users/user/all.code-workspace"})");
  put_db("stale", 100, 301);
  put_db("future", 100, -1);
  ASSERT_TRUE(probe->available());

  auto first = scan(*probe);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["shop"].state, SessionState::Working);
  EXPECT_FALSE(first["shop"].working);
  EXPECT_EQ(first["shop"].project_path, "/Users/user/shop");
  EXPECT_EQ(first["shop"].tool, "windsurf");
  EXPECT_EQ(first["multi"].project_path, std::nullopt);

  put_db("shop", 150);  // grew
  put_db("multi", 100);  // same size
  auto second = scan(*probe);
  EXPECT_EQ(second["shop"].state, SessionState::Working);
  EXPECT_TRUE(second["shop"].working);
  EXPECT_EQ(second["multi"].state, SessionState::Running);
  EXPECT_FALSE(second["multi"].working);

  put_db("shop", 120);  // shrank
  auto third = scan(*probe);
  EXPECT_EQ(third["shop"].state, SessionState::Running);
  EXPECT_FALSE(third["shop"].working);

  // Unlisted for one pass, then new again.
  put_db("shop", 120, 400);
  EXPECT_FALSE(scan(*probe).count("shop"));
  put_db("shop", 120);
  auto fifth = scan(*probe);
  EXPECT_EQ(fifth["shop"].state, SessionState::Working);
  EXPECT_FALSE(fifth["shop"].working);
}

TEST_F(WindsurfTest, WithoutAHomeThereIsNothing) {
  context_.home = std::nullopt;
  auto probe = make_windsurf_probe(context_);
  EXPECT_FALSE(probe->available());
  EXPECT_TRUE(probe->scan().empty());
}

}  // namespace
}  // namespace vantrel
