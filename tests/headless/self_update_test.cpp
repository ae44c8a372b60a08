// Self-update: the version rule, the manifest, the check and the install
// against the stand-in service, with downloads signed by Debian's minisign
// tool and the test-only key of tests/data/minisign.
#include "core/update/self_update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "build_settings.h"
#include "core/encoding/base64.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "support/test_files.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::StandInService;
using testing::TempDir;
using testing::TempHome;

const std::string kData = std::string(VANTREL_TEST_DATA_DIR) + "/minisign/";

// The updater key as a build carries it: base64 of the public-key file.
std::string updater_key(const std::string& pub = "test.pub") {
  return encode_base64(testing::read_file(kData + pub));
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Signs `path` with minisign (the tool) and returns the ".minisig" text.
std::string sign_with_tool(const fs::path& path, const std::string& key = "test.key", bool legacy = false,
                           const std::string& comment = "test build") {
  const fs::path sig = path.string() + ".minisig";
  const std::string command = std::string("minisign -S -q") + (legacy ? " -l" : "") + " -s '" + kData + key +
                              "' -m '" + path.string() + "' -x '" + sig.string() + "' -t '" + comment +
                              "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return testing::read_file(sig);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string manifest_json(const std::string& version, const std::string& platform, const std::string& url,
                          const std::string& signature) {
  return "{\"version\":\"" + version + "\",\"notes\":\"n\",\"platforms\":{\"" + platform + "\":{\"url\":\"" + url +
         "\",\"signature\":\"" + signature + "\"}}}";
}

TEST(SelfUpdate, PlatformKeyIsTheBuildsOwn) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(update_platform_key(), "linux-x86_64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(update_platform_key(), "linux-aarch64");
#endif
#if !defined(__APPLE__)
  // A Linux agent never asks for the macOS build.
  EXPECT_NE(update_platform_key().rfind("macos", 0), 0u);
#endif
}

TEST(SelfUpdate, VersionTable) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> version;
  };
  const Case cases[] = {
      {"0.3.4", VersionTriple{0, 3, 4}},
      {"  v0.3.5\n", VersionTriple{0, 3, 5}},
      {"vv0.3.5", VersionTriple{0, 3, 5}},
      {"+1.+2.+3", VersionTriple{1, 2, 3}},
      {"0.3.10", VersionTriple{0, 3, 10}},
      {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"V0.3.5", std::nullopt},
      {"0.3.5-beta", std::nullopt},
      {"0.3", std::nullopt},
      {"0.3.5.1", std::nullopt},
      {"0..5", std::nullopt},
      {"0.3.", std::nullopt},
      {"0.+.5", std::nullopt},
      {"0.++3.5", std::nullopt},
      {"0.-3.5", std::nullopt},
      {"0. 3.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << '"' << c.text << '"';
  // Numbers, not texts, are compared.
  EXPECT_GT(*parse_version("0.3.10"), *parse_version("0.3.4"));
  EXPECT_LT(*parse_version("0.3.4"), *parse_version("0.4.0"));
}

TEST(SelfUpdate, ManifestTable) {
  const std::string here = update_platform_key();
  const std::string entry = "{\"url\":\"https://dl.example/a\",\"signature\":\"c2ln\"}";
  struct Case {
    std::string body;
    std::string result;  // "none", "offer {version} {url}", or the error
  };
  const std::vector<Case> cases = {
      {"{\"version\":\"0.3.5\",\"platforms\":{\"" + here + "\":" + entry + "}}", "offer 0.3.5 https://dl.example/a"},
      {"{\"version\":\"0.3.10\",\"extra\":[1],\"platforms\":{\"" + here +
           "\":{\"url\":\"https://dl.example/b\",\"signature\":\"s\",\"size\":1}}}",
       "offer 0.3.10 https://dl.example/b"},
      // The later of two entries for one platform counts.
      {"{\"version\":\"1.0.0\",\"platforms\":{\"" + here + "\":" + entry + ",\"" + here +
           "\":{\"url\":\"https://dl.example/later\",\"signature\":\"s\"}}}",
       "offer 1.0.0 https://dl.example/later"},
      {" {\"version\":\"0.3.4\",\"platforms\":{}} \n", "none"},
      {"{\"version\":\"0.2.9\",\"platforms\":{}}", "none"},
      {"{\"version\":\"0.3.5-beta\",\"platforms\":{}}", "none"},
      // A Linux build never installs the macOS one.
      {"{\"version\":\"0.4.0\",\"platforms\":{\"macos-x86_64\":" + entry + "}}", "0.4.0 has no " + here + " build"},
      {"{\"version\":\"0.4.0\"}", "bad manifest: missing field `platforms`"},
      {"{\"platforms\":{}}", "bad manifest: missing field `version`"},
      {"{\"version\":\"0.4.0\",\"version\":\"0.5.0\",\"platforms\":{}}", "bad manifest: duplicate field `version`"},
      {"{\"version\":\"0.4.0\",\"platforms\":{\"" + here + "\":{\"url\":\"u\",\"url\":\"v\",\"signature\":\"s\"}}}",
       "bad manifest: duplicate field `url`"},
      {"{\"version\":\"0.4.0\",\"platforms\":{\"" + here + "\":{\"url\":\"u\"}}}",
       "bad manifest: missing field `signature`"},
      {"{\"version\":4,\"platforms\":{}}", "bad manifest: invalid type: integer `4`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got;
    auto manifest = parse_manifest(c.body);
    if (!manifest) {
      got = "bad manifest: " + manifest.error();
    } else {
      auto offer = offer_from_manifest(*manifest, build::kVersion, here);
      if (!offer)
        got = offer.error();
      else if (!*offer)
        got = "none";
      else
        got = "offer " + (*offer)->version + " " + (*offer)->url;
    }
    EXPECT_EQ(got, c.result);
  }
  // Trailing text and plain garbage are bad manifests too.
  EXPECT_FALSE(parse_manifest("{\"version\":\"1.0.0\",\"platforms\":{}} x").has_value());
  EXPECT_FALSE(parse_manifest("<html>").has_value());
}

TEST(SelfUpdate, CheckFetchesTheManifestPlainly) {
  TempHome home;
  StandInService service;
  const std::string here = update_platform_key();
  service.then("GET", "/agent/latest.json", Reply{200, manifest_json("0.3.5", here, "https://dl.example/x", "c2ln")});
  service.then("GET", "/agent/latest.json", Reply{404, "gone"});
  service.then("GET", "/agent/latest.json", Reply{200, "{\"version\":\"0.3.5\"}"});
  service.then("GET", "/agent/latest.json", Reply{200, manifest_json("0.3.4", "other", "u", "s")});
  EnvVar url("VANTREL_UPDATE_URL", service.url() + "/agent/latest.json");

  auto offer = check_for_update();
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.3.5");
  EXPECT_EQ((*offer)->url, "https://dl.example/x");
  EXPECT_EQ((*offer)->signature, "c2ln");

  auto missing = check_for_update();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "HTTP status 404 Not Found for url (" + service.url() + "/agent/latest.json)");

  auto bad = check_for_update();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "bad manifest: missing field `platforms`");

  auto same = check_for_update();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());

  // A manifest has a size cap like the download's.
  service.then("GET", "/agent/latest.json", Reply{200, std::string(2 << 20, ' ')});
  auto huge = check_for_update();
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "response body larger than 1048576 bytes");

  // No client header and no token on update requests.
  for (const auto& request : service.requests()) {
    EXPECT_FALSE(request.has_header("x-vantrel-client"));
    EXPECT_FALSE(request.has_header("authorization"));
  }
}

TEST(SelfUpdate, ManifestAddress) {
  {
    EnvVar url("VANTREL_UPDATE_URL", "");
    EXPECT_EQ(update_manifest_url(), build::kAgentUpdateUrl);
  }
  {
    EnvVar url("VANTREL_UPDATE_URL", std::nullopt);
    EXPECT_EQ(update_manifest_url(), build::kAgentUpdateUrl);
  }
  {
    EnvVar url("VANTREL_UPDATE_URL", " https://mirror.example/agent.json");
    EXPECT_EQ(update_manifest_url(), " https://mirror.example/agent.json");
  }
  {
    // Plain http to another host is refused before anything is sent.
    EnvVar url("VANTREL_UPDATE_URL", "http://updates.example/agent/latest.json");
    auto refused = check_for_update();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "refused a plain http URL: https is required");
  }
}

TEST(SelfUpdate, ExecutablePath) {
  auto path = running_executable_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(fs::canonical(*path), fs::canonical("/proc/self/exe"));

  EXPECT_EQ(usable_executable_path("/usr/bin/vantrel-agent"), "/usr/bin/vantrel-agent");
  EXPECT_EQ(usable_executable_path("/opt/x (deleted)/vantrel-agent"), "/opt/x (deleted)/vantrel-agent");
  auto replaced = usable_executable_path("/usr/bin/vantrel-agent (deleted)");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(),
            "the running executable /usr/bin/vantrel-agent (deleted) was replaced or removed since it started — "
            "restart the program and try again");
}

// An "installed program" in a temporary folder and a signed new build served
// by the stand-in service.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    executable_ = bin_ / "vantrel-agent";
    write_file(executable_, old_);
    fs::permissions(executable_, fs::perms(0755));
    write_file(dir_.path() / "new-build", new_);
    service_.always("GET", "/dl/agent", Reply{200, new_, "application/octet-stream"});
  }

  UpdateOffer offer(const std::string& minisig, const std::string& path = "/dl/agent") const {
    return UpdateOffer{"0.3.5", service_.url() + path, encode_base64(minisig)};
  }
  std::string signature(const std::string& key = "test.key", bool legacy = false,
                        const std::string& comment = "test build") {
    return sign_with_tool(dir_.path() / "new-build", key, legacy, comment);
  }

  // An installation on a thread of its own, once its download (which takes
  // a while) has begun; `result` is its outcome.
  std::thread start_slow_install(Status& result) {
    Reply slow{200, new_, "application/octet-stream"};
    slow.body_stall = std::chrono::milliseconds(1500);
    service_.always("GET", "/dl/slow", slow);
    std::thread installer([this, &result, good = signature()] {
      result = install_update_over(offer(good, "/dl/slow"), executable_.string(), updater_key());
    });
    EXPECT_TRUE(service_.wait_for_requests(1, "/dl/slow"));
    return installer;
  }

  // Nothing but the executable, unchanged.
  void expect_untouched() const {
    EXPECT_EQ(testing::read_file(executable_), old_);
    EXPECT_EQ(mode_of(executable_), 0755u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vantrel-agent"});
  }

  void expect_installed() const {
    EXPECT_EQ(testing::read_file(executable_), new_);
    EXPECT_EQ(mode_of(executable_), 0755u);
    EXPECT_EQ(testing::read_file(bin_ / "vantrel-agent.prev"), old_);
    EXPECT_FALSE(fs::exists(bin_ / ".vantrel-agent.update"));
  }

  TempDir dir_;
  StandInService service_;
  fs::path bin_;
  fs::path executable_;
  const std::string old_ = "old build\n";
  const std::string new_ = std::string("new build\0\x01\xff", 13) + std::string(100000, 'n');
};

TEST_F(Install, SignedBuildReplacesTheExecutable) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    write_file(executable_, old_);
    auto installed = install_update_over(offer(signature("test.key", legacy)), executable_.string(), updater_key());
    ASSERT_TRUE(installed.has_value()) << installed.error();
    expect_installed();
  }
  // The download carries neither client header nor token.
  for (const auto& request : service_.requests_to("/dl/agent")) {
    EXPECT_FALSE(request.has_header("x-vantrel-client"));
    EXPECT_FALSE(request.has_header("authorization"));
  }
}

TEST_F(Install, SecondInstallReplacesTheBackup) {
  write_file(bin_ / "vantrel-agent.prev", "much older build");
  ASSERT_TRUE(install_update_over(offer(signature()), executable_.string(), updater_key()).has_value());
  expect_installed();
  // Installing again keeps the build just replaced as the backup.
  ASSERT_TRUE(install_update_over(offer(signature()), executable_.string(), updater_key()).has_value());
  EXPECT_EQ(testing::read_file(bin_ / "vantrel-agent.prev"), new_);
}

TEST_F(Install, ThroughASymbolicLinkTheTargetIsReplaced) {
  const fs::path link = dir_.path() / "vantrel-agent-link";
  fs::create_symlink(executable_, link);
  ASSERT_TRUE(install_update_over(offer(signature()), link.string(), updater_key()).has_value());
  expect_installed();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir_.path() / "vantrel-agent-link.prev"));
}

TEST_F(Install, LeftoverOrPlantedTemporaryFileIsReplacedNotFollowed) {
  // A link planted where the temporary file goes must not lead the write
  // elsewhere.
  const fs::path victim = dir_.path() / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, bin_ / ".vantrel-agent.update");
  ASSERT_TRUE(install_update_over(offer(signature()), executable_.string(), updater_key()).has_value());
  expect_installed();
  EXPECT_EQ(testing::read_file(victim), "precious");

  // What installations that ended before their rename left (an earlier
  // build's name, this build's names) goes; other files stay.
  write_file(bin_ / ".vantrel-agent.update", "half a download");
  write_file(bin_ / ".vantrel-agent.update-0123456789abcdef", "a third of a download");
  write_file(bin_ / ".vantrel-agent.update-notes", "not an installation's");
  ASSERT_TRUE(install_update_over(offer(signature()), executable_.string(), updater_key()).has_value());
  EXPECT_EQ(testing::read_file(executable_), new_);
  EXPECT_FALSE(fs::exists(bin_ / ".vantrel-agent.update"));
  EXPECT_FALSE(fs::exists(bin_ / ".vantrel-agent.update-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(bin_ / ".vantrel-agent.update-notes"));
}

// The temporary files of installations over the executable.
std::vector<fs::path> update_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".vantrel-agent.update", 0) == 0) out.push_back(e.path());
  return out;
}

// One installation at a time per executable: a second one started while the
// first downloads says so at once and touches nothing, and the first puts
// the build it verified in place.
TEST_F(Install, ASecondInstallationWhileOneRunsSaysSo) {
  Status first;
  std::thread installer = start_slow_install(first);
  auto second = install_update_over(offer(signature()), executable_.string(), updater_key());
  installer.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "another installation of " + fs::canonical(executable_).string() + " is running");
  EXPECT_TRUE(service_.requests_to("/dl/agent").empty());
  ASSERT_TRUE(first.has_value()) << first.error();
  expect_installed();
  EXPECT_TRUE(update_files(bin_).empty());
}

// What is renamed over the executable is the file that was verified: a
// writer that puts another file under the installation's temporary name
// while it downloads doesn't get that file installed.
TEST_F(Install, OnlyTheVerifiedFileIsRenamedIntoPlace) {
  Status installed;
  std::thread installer = start_slow_install(installed);
  const auto temps = update_files(bin_);
  ASSERT_EQ(temps.size(), 1u);
  write_file(dir_.path() / "other", "another writer's half file");
  fs::rename(dir_.path() / "other", temps[0]);
  installer.join();
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(),
            "replace " + fs::canonical(executable_).string() + ": the file changed during the installation");
  EXPECT_EQ(testing::read_file(executable_), old_);
  EXPECT_EQ(mode_of(executable_), 0755u);
}

TEST_F(Install, EveryVerificationFailureLeavesTheExecutable) {
  const std::string good = signature();
  auto joined = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  auto edited_comment = testing::split_lines(good);
  edited_comment[2] = "trusted comment: version 9.9.9";
  auto wrong_key_id = testing::split_lines(good);
  {
    std::string bytes(74, '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), wrong_key_id[1].data(),
                                wrong_key_id[1].size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes[2] ^= 0x5a;
    wrong_key_id[1] = encode_base64(bytes);
  }
  const std::string other = signature("other.key");
  const std::string test_id = testing::split_lines(testing::read_file(kData + "test.pub"))[0].substr(39);

  struct Case {
    std::string what;
    UpdateOffer offer;
    std::string key;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"signed by another key", offer(other), updater_key(), "signature check failed: signed with key id "},
      {"verified with another key", offer(good), updater_key("other.pub"),
       "signature check failed: signed with key id "},
      {"edited trusted comment", offer(joined(edited_comment)), updater_key(),
       "signature check failed: the trusted comment's signature does not match"},
      {"wrong key id", offer(joined(wrong_key_id)), updater_key(), "signature check failed: signed with key id "},
      {"signature not base64", UpdateOffer{"0.3.5", service_.url() + "/dl/agent", "c2ln*"}, updater_key(),
       "base64: invalid character at offset 4"},
      {"signature not a signature", UpdateOffer{"0.3.5", service_.url() + "/dl/agent", encode_base64("hello")},
       updater_key(), "signature: the first line is not an untrusted comment"},
      {"key not base64", offer(good), "RWT!", "base64: invalid character at offset 3"},
      {"key not a key", offer(good), encode_base64("untrusted comment: x\nRWQ=\n"),
       "public key: the key line holds 2 bytes, expected 42"},
      {"download missing", offer(good, "/dl/missing"), updater_key(),
       "download: HTTP status 404 Not Found for url (" + service_.url() + "/dl/missing)"},
      {"plain http elsewhere", UpdateOffer{"0.3.5", "http://dl.example/agent", encode_base64(good)}, updater_key(),
       "download: refused a plain http URL: https is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = install_update_over(c.offer, executable_.string(), c.key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().substr(0, c.error_prefix.size()), c.error_prefix) << refused.error();
    expect_untouched();
  }
  // The key ids are named as minisign prints them.
  auto by_other = install_update_over(offer(other), executable_.string(), updater_key());
  EXPECT_NE(by_other.error().find(test_id), std::string::npos) << by_other.error();

  // A tampered download under a good signature.
  service_.always("GET", "/dl/tampered", Reply{200, new_ + "!", "application/octet-stream"});
  auto tampered = install_update_over(offer(good, "/dl/tampered"), executable_.string(), updater_key());
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error(), "signature check failed: the signature does not match the data");
  expect_untouched();
}

// The download goes to the file beside the executable as it arrives; a body
// that never ends stops at the cap and leaves nothing behind.
TEST_F(Install, EndlessDownloadStopsAtTheCapAndLeavesNothing) {
  Reply endless{200, std::string(size_t{1} << 20, 'x'), "application/octet-stream"};
  endless.endless = true;
  service_.always("GET", "/dl/endless", endless);
  auto refused = install_update_over(offer(signature(), "/dl/endless"), executable_.string(), updater_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "download: response body larger than 268435456 bytes");
  expect_untouched();

  // A redirect's own body never ends up in front of the build.
  service_.always("GET", "/dl/moved-with-body", Reply{302, "moved here", "text/plain", {{"Location", "/dl/agent"}}});
  ASSERT_TRUE(install_update_over(offer(signature(), "/dl/moved-with-body"), executable_.string(), updater_key()));
  expect_installed();
}

TEST_F(Install, RedirectsAreFollowedAFewTimesUnderTheAddressRule) {
  const std::string good = signature();
  service_.always("GET", "/dl/moved", Reply{302, "", "text/plain", {{"Location", "/dl/agent"}}});
  service_.always("GET", "/dl/twice", Reply{301, "", "text/plain", {{"Location", service_.url() + "/dl/moved"}}});
  ASSERT_TRUE(install_update_over(offer(good, "/dl/twice"), executable_.string(), updater_key()).has_value());
  expect_installed();
  EXPECT_EQ(service_.requests_to("/dl/agent").size(), 1u);
  EXPECT_EQ(service_.requests_to("/dl/moved").size(), 1u);

  write_file(executable_, old_);
  fs::remove(bin_ / "vantrel-agent.prev");
  service_.always("GET", "/dl/loop", Reply{307, "", "text/plain", {{"Location", "/dl/loop"}}});
  service_.always("GET", "/dl/elsewhere", Reply{302, "", "text/plain", {{"Location", "http://dl.example/agent"}}});
  service_.always("GET", "/dl/nowhere", Reply{302, "", "text/plain", {}});
  service_.always("GET", "/dl/not-modified", Reply{304, "", "text/plain", {}});
  const struct {
    const char* path;
    std::string error;
  } cases[] = {
      {"/dl/loop", "download: more than 5 redirects from url (" + service_.url() + "/dl/loop)"},
      {"/dl/elsewhere", "download: refused a plain http URL: https is required"},
      {"/dl/nowhere", "download: HTTP status 302 Found for url (" + service_.url() + "/dl/nowhere) without a location"},
      {"/dl/not-modified", "download: HTTP status 304 Not Modified for url (" + service_.url() + "/dl/not-modified)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = install_update_over(offer(good, c.path), executable_.string(), updater_key());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    expect_untouched();
  }
  EXPECT_EQ(service_.requests_to("/dl/loop").size(), 6u);
}

TEST_F(Install, NoKeyDownloadsNothing) {
  for (const std::string key : {"", " \n"}) {
    auto refused = install_update_over(offer(signature()), executable_.string(), key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "this build has no updater key — reinstall with install-agent.sh");
  }
  EXPECT_TRUE(service_.requests().empty());
  expect_untouched();
}

TEST_F(Install, ExecutableWithoutDirectory) {
  auto refused = install_update_over(offer(signature()), "/", updater_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "binary has no parent directory");
}

TEST(SelfUpdate, WorkerReplies) {
  TempHome home;
  StandInService service;
  const std::string here = update_platform_key();
  service.then("GET", "/m", Reply{200, manifest_json("0.3.5", here, "https://dl.example/x", "c2ln")});
  service.then("GET", "/m", Reply{200, manifest_json("0.3.4", here, "https://dl.example/x", "c2ln")});
  service.then("GET", "/m", Reply{500, ""});
  service.then("GET", "/m", Reply{200, manifest_json("0.3.5", here, service.url() + "/dl", "c2ln*")});
  service.always("GET", "/dl", Reply{200, "bytes"});
  EnvVar url("VANTREL_UPDATE_URL", service.url() + "/m");

  auto run = [](bool install) {
    auto channel = std::make_shared<UpdateReplyChannel>(1);
    update_worker(install, channel);
    EXPECT_TRUE(channel->is_closed());
    auto reply = channel->try_receive();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(UpdateReply{});
  };
  auto available = run(false);
  EXPECT_EQ(available.kind, UpdateReply::Kind::available);
  EXPECT_EQ(available.text, "0.3.5");
  EXPECT_EQ(run(false).kind, UpdateReply::Kind::up_to_date);
  auto failed = run(true);
  EXPECT_EQ(failed.kind, UpdateReply::Kind::failed);
  EXPECT_EQ(failed.text, "HTTP status 500 Internal Server Error for url (" + service.url() + "/m)");
  // Installing by itself: the worker's install fails before touching the
  // test program (the signature is not base64, or this build has no key).
  auto refused = run(true);
  EXPECT_EQ(refused.kind, UpdateReply::Kind::failed);
  const bool has_key = !std::string(build::kUpdatePubkey).empty();
  EXPECT_EQ(refused.text, has_key ? "base64: invalid character at offset 4"
                                  : "this build has no updater key — reinstall with install-agent.sh");
}

// ---- the built program: "status" and "update" on a copy of it ----

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& home,
                const std::map<std::string, std::string>& env) {
  TempDir outputs;
  const fs::path out = outputs.path() / "out";
  const fs::path err = outputs.path() / "err";
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string text = *e;
    const std::string name = text.substr(0, text.find('='));
    if (name != "HOME" && env.count(name) == 0) env_texts.push_back(text);
  }
  env_texts.push_back("HOME=" + home.string());
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());

  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(r, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Ran ran;
  ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  ran.out = testing::read_file(out);
  ran.err = testing::read_file(err);
  return ran;
}

// A copy of the built program in a temporary folder, and a "newer build"
// (the same program with bytes appended, still runnable) signed with the
// test key, which the stand-in's manifest offers.
struct ProgramCopy {
  TempHome home;
  TempDir dir;
  StandInService service;
  fs::path program = dir.path() / "vantrel-agent";
  std::string original;
  std::string newer;
  std::map<std::string, std::string> env{{"VANTREL_UPDATE_URL", service.url() + "/agent/latest.json"}};

  ProgramCopy() {
    fs::copy_file(VANTREL_HEADLESS_BINARY, program);
    fs::permissions(program, fs::perms(0755));
    original = testing::read_file(program);
    newer = original + "\nnewer build marker\n";
    write_file(dir.path() / "newer", newer);
    const std::string signature = encode_base64(sign_with_tool(dir.path() / "newer"));
    service.always("GET", "/agent/latest.json",
                   Reply{200, manifest_json("0.3.5", update_platform_key(), service.url() + "/dl/agent", signature)});
  }
  Ran run(const std::vector<std::string>& args) const { return run_program(program, args, home.path(), env); }
};

TEST(SelfUpdateProgram, UpdateInstallsASignedBuildAndRefusesATamperedOne) {
  const std::string key = build::kUpdatePubkey;
  // A build without a key downloads nothing (Install.NoKeyDownloadsNothing).
  if (key.empty()) GTEST_SKIP() << "this build has no updater key (scripts/test.sh passes the test key)";
  ASSERT_EQ(key, updater_key()) << "the test build carries tests/data/minisign/test.pub";

  ProgramCopy copy;
  const fs::path& program = copy.program;
  const fs::path dir = copy.dir.path();
  const std::string& original = copy.original;
  const std::string& newer = copy.newer;
  copy.service.then("GET", "/dl/agent", Reply{200, newer.substr(0, 1000) + "X" + newer.substr(1001),
                                              "application/octet-stream"});
  copy.service.always("GET", "/dl/agent", Reply{200, newer, "application/octet-stream"});

  auto status = copy.run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("\nupdates:   automatic\nlatest:    0.3.5 available — run `vantrel-agent update`\n"),
            std::string::npos)
      << status.out;

  // First download tampered: refused, the program untouched.
  auto refused = copy.run({"update"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Installing 0.3.5 (this is 0.3.4)...\n");
  EXPECT_EQ(refused.err, "error: signature check failed: the signature does not match the data\n");
  EXPECT_EQ(testing::read_file(program), original);
  EXPECT_FALSE(fs::exists(dir / "vantrel-agent.prev"));
  EXPECT_TRUE(update_files(dir).empty());

  auto installed = copy.run({"update"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            "Installing 0.3.5 (this is 0.3.4)...\n"
            "Installed 0.3.5. Restart the service: systemctl --user restart vantrel-agent\n");
  EXPECT_EQ(installed.err, "");
  EXPECT_TRUE(testing::read_file(program) == newer);
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_TRUE(testing::read_file(dir / "vantrel-agent.prev") == original);
  EXPECT_TRUE(update_files(dir).empty());

  // The installed file runs.
  auto version = copy.run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vantrel-agent 0.3.4\n");
}

// Two installers at once (the service's own update and a user's `update`):
// the second, whose download would be slower and cut short, finds the first
// running and says so; the program is the verified new build, executable,
// and exactly one installer reports success.
TEST(SelfUpdateProgram, TwoInstallersAtOnceLeaveTheOldOrTheVerifiedBuild) {
  if (std::string(build::kUpdatePubkey).empty()) GTEST_SKIP() << "this build has no updater key";
  ProgramCopy copy;
  Reply whole{200, copy.newer, "application/octet-stream"};
  whole.body_stall = std::chrono::milliseconds(2000);
  copy.service.then("GET", "/dl/agent", whole);
  Reply cut{200, copy.newer, "application/octet-stream"};
  cut.cut_after = copy.newer.size() / 3;
  cut.body_stall = std::chrono::milliseconds(4000);
  copy.service.then("GET", "/dl/agent", cut);

  Ran first;
  std::thread first_installer([&] { first = copy.run({"update"}); });
  ASSERT_TRUE(copy.service.wait_for_requests(1, "/dl/agent"));
  const Ran second = copy.run({"update"});
  first_installer.join();

  const std::string bytes = testing::read_file(copy.program);
  EXPECT_TRUE(bytes == copy.original || bytes == copy.newer) << "the program is " << bytes.size() << " bytes";
  EXPECT_EQ(mode_of(copy.program), 0755u);
  EXPECT_EQ((first.status == 0) + (second.status == 0), 1) << first.err << second.err;
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(bytes == copy.newer);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another installation of " + fs::canonical(copy.program).string() + " is running\n");
  EXPECT_EQ(copy.service.requests_to("/dl/agent").size(), 1u) << "the second downloaded nothing";
  EXPECT_TRUE(update_files(copy.dir.path()).empty());
  auto version = copy.run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vantrel-agent 0.3.4\n");
}

}  // namespace
}  // namespace vantrel
