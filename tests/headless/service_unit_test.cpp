// The install step and the systemd user service: `cmake --install` into a
// temporary prefix puts both programs, the unit and the launcher entry with
// its icon where the system looks, and the installed headless program, run
// the way the unit runs it, ends after installing an update so that the
// service manager can start the new build.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "build_settings.h"
#include "child_process.h"
#include "core/encoding/base64.h"
#include "core/update/self_update.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::StandInService;
using testing::TempDir;
using testing::TempHome;

// Installs the build into `prefix`; the installer's output on failure.
std::string install_into(const fs::path& prefix) {
  fs::create_directories(prefix);
  const fs::path log = prefix / "install.log";
  const std::string command = std::string("'") + VANTREL_CMAKE_COMMAND + "' --install '" + VANTREL_BUILD_DIR +
                              "' --prefix '" + prefix.string() + "' >'" + log.string() + "' 2>&1";
  if (std::system(command.c_str()) == 0) return "";
  return "install failed: " + testing::read_file(log);
}

// The value of `key=` in an INI-style file (the first one).
std::string value_of(const std::string& text, const std::string& key) {
  for (const auto& line : testing::split_lines(text))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

bool executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

TEST(ServiceUnit, InstallPutsEveryFileWhereTheSystemFindsIt) {
  TempDir dir;
  // A user's own prefix, as `--prefix ~/.local` gives it.
  const fs::path prefix = dir.path() / "home" / ".local";
  ASSERT_EQ(install_into(prefix), "");

  const fs::path headless = prefix / "bin" / "vantrel-agent-headless";
  EXPECT_TRUE(executable(headless));
  // ~/.local/share/systemd/user is on a user's systemd unit path.
  const fs::path unit = prefix / "share" / "systemd" / "user" / "vantrel-agent.service";
  const std::string text = testing::read_file(unit);
  ASSERT_FALSE(text.empty()) << unit;
  EXPECT_EQ(value_of(text, "ExecStart"), "\"" + headless.string() + "\" run");
  EXPECT_EQ(value_of(text, "Restart"), "always");
  EXPECT_EQ(value_of(text, "KillSignal"), "SIGTERM");
  EXPECT_EQ(value_of(text, "WantedBy"), "default.target");
  EXPECT_EQ(text.find("User="), std::string::npos) << "a user unit runs as its user";

#ifdef VANTREL_DESKTOP_INSTALLED
  const fs::path desktop = prefix / "bin" / "vantrel-agent";
  EXPECT_TRUE(executable(desktop));
  const std::string entry = testing::read_file(prefix / "share" / "applications" / "vantrel-agent.desktop");
  EXPECT_EQ(testing::split_lines(entry).at(0), "[Desktop Entry]");
  EXPECT_EQ(value_of(entry, "Type"), "Application");
  EXPECT_EQ(value_of(entry, "Name"), "Vantrel");
  EXPECT_EQ(value_of(entry, "Exec"), "\"" + desktop.string() + "\"");
  EXPECT_EQ(value_of(entry, "Icon"), "vantrel-agent");
  // KWin takes window pictures on KDE Plasma for the program this entry names.
  EXPECT_EQ(value_of(entry, "X-KDE-DBUS-Restricted-Interfaces"), "org.kde.KWin.ScreenShot2");
  const std::string icon =
      testing::read_file(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "vantrel-agent.svg");
  EXPECT_NE(icon.find("<svg"), std::string::npos);
#endif

  // systemd's own check of the unit, where systemd is installed (it needs
  // no running service manager).
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    const std::string verify = "systemd-analyze verify '" + unit.string() + "' >'" +
                               (dir.path() / "verify.log").string() + "' 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << testing::read_file(dir.path() / "verify.log");
  }
}

// Under the service manager (INVOCATION_ID set) `run` installs a newer build
// by itself and ends, so that the unit's restart starts the new one. The
// first scheduled check comes 2 minutes after start.
TEST(RunAgainstService, UnderTheServiceUnitAnInstalledUpdateEndsTheProgram) {
  const std::string key = build::kUpdatePubkey;
  if (key.empty()) GTEST_SKIP() << "this build has no updater key (scripts/test.sh passes the test key)";
  TempDir dir;
  TempHome home;
  const fs::path prefix = dir.path() / "prefix";
  ASSERT_EQ(install_into(prefix), "");
  const std::string unit = testing::read_file(prefix / "share" / "systemd" / "user" / "vantrel-agent.service");
  // The program and arguments exactly as the unit starts them.
  const std::string exec = value_of(unit, "ExecStart");
  ASSERT_EQ(exec.front(), '"');
  const size_t closing = exec.find('"', 1);
  ASSERT_NE(closing, std::string::npos);
  const fs::path program = exec.substr(1, closing - 1);
  const std::string argument = exec.substr(closing + 2);
  ASSERT_EQ(argument, "run");
  const std::string original = testing::read_file(program);

  // The newer build: the same program with bytes appended, signed with the
  // test key the test build carries.
  const std::string newer = original + "\nnewer build marker\n";
  const fs::path newer_path = dir.path() / "newer";
  std::ofstream(newer_path, std::ios::binary) << newer;
  const std::string sign = "minisign -S -q -s '" + std::string(VANTREL_TEST_DATA_DIR) + "/minisign/test.key' -m '" +
                           newer_path.string() + "' -t 'test build' </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  const std::string signature = encode_base64(testing::read_file(newer_path.string() + ".minisig"));

  StandInService service(StandInService::kBuiltInPort);
  service.always("POST", "/api/desktop/heartbeat", Reply{200, R"({"commands":[]})"});
  service.always("GET", "/agent/latest.json",
                 Reply{200, "{\"version\":\"0.3.5\",\"platforms\":{\"" + update_platform_key() + "\":{\"url\":\"" +
                                service.url() + "/dl/agent\",\"signature\":\"" + signature + "\"}}}"});
  service.always("GET", "/dl/agent", Reply{200, newer, "application/octet-stream"});
  home.write("Library/Application Support/vantrel/config.json",
             std::string(R"({"server_url":")") + build::kServiceUrl + R"(","device_token":"dev-tok","tracking":true,)"
             R"("screenshots":false,"ocr":false,"auto_update":true})");

  testing::ChildProcess agent(program, {argument}, home.path(),
                              {{"INVOCATION_ID", "5f0c3a9e7b2d4c18a6e4f1b2c3d4e5f6"},
                               {"VANTREL_UPDATE_URL", service.url() + "/agent/latest.json"}});
  auto ended = agent.wait(std::chrono::seconds(200));
  ASSERT_TRUE(ended) << "still running: " << agent.output();
  EXPECT_EQ(ended->exit_status, 0) << agent.output();
  EXPECT_NE(ended->err.find("update: installed 0.3.5 — restarting"), std::string::npos) << ended->err;
  EXPECT_TRUE(testing::read_file(program) == newer);
  EXPECT_EQ(service.requests_to("/dl/agent").size(), 1u);
}

}  // namespace
}  // namespace vantrel
