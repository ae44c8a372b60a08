// The build-time packer on a folder of its own: what it packs, and the
// shape check that holds the delivered web interface to its 14 files.
#include <gtest/gtest.h>

#include <fstream>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::TempDir;

TEST(AssetPacker, PacksEveryFileWithItsHashesAndChecksTheShapeOnlyWhenAsked) {
  TempDir work;
  const auto input = work.path() / "dist";
  std::filesystem::create_directories(input / "assets");
  const auto put = [](const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; };
  put(input / "index.html", "<html><script>a()</script><script type=\"module\" src=\"/assets/x.js\"></script></html>");
  put(input / "assets" / "x.js", "export {}\n");
  testing::TempHome home;
  const auto output = work.path() / "packed.cpp";

  ChildProcess plain(VANTREL_ASSET_PACKER, {input.string(), output.string()}, home.path());
  auto packed = plain.wait(std::chrono::seconds(30));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->exit_status, 0) << packed->err;
  const std::string source = read_file(output);
  EXPECT_NE(source.find("{\"/assets/x.js\", kStored0}"), std::string::npos);
  EXPECT_NE(source.find("{\"/index.html\", kStored1}"), std::string::npos);
  EXPECT_NE(source.find("std::span(kScriptHashes, 1)"), std::string::npos);
  EXPECT_NE(source.find("{\"/index.html\", kPage0}"), std::string::npos);

  ChildProcess checked(VANTREL_ASSET_PACKER, {input.string(), output.string(), "--check-shape"}, home.path());
  auto refused = checked.wait(std::chrono::seconds(30));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_status, 1);
  EXPECT_EQ(refused->err,
            "vantrel_asset_packer: the web build's output is not the expected 14 files (2 files, 1 scripts, 1 "
            "inline scripts)\n");
  EXPECT_EQ(read_file(output), source) << "a refused folder leaves the last source as it was";
}

}  // namespace
}  // namespace vantrel
