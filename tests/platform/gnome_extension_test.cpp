// The program's GNOME Shell extension in its ES-module form (GNOME Shell 45
// to 49), loaded by gjs as those shells load it (tests/support/
// gnome_extension_host), with GNOME 43's Meta and Shell typelibs, on a
// private session bus; the same host stands in for the shell itself, for the
// client's check of who answers and for the set-up's choice of form.
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "core/data_dir.h"
#include "platform/gnome/extension_files.h"
#include "platform/gnome/session_bus.h"
#include "platform/gnome/shell_client.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/shell_command.h"
#include "support/temp_home.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using platform::gnome::ExtensionHolder;
using platform::gnome::ShellClient;
using testing::ChildProcess;

constexpr const char* kUuid = "vantrel-agent@vantrel.example";
const fs::path kHostDir = VANTREL_GNOME_EXTENSION_HOST;
const fs::path kForms = VANTREL_GNOME_EXTENSION_FORMS;
constexpr const char* kTypelibs = "/usr/lib/x86_64-linux-gnu/mutter-11:/usr/lib/gnome-shell";

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

bool have_gjs_and_shell_typelibs() {
  return fs::exists("/usr/bin/gjs") && fs::exists("/usr/bin/glib-compile-resources") &&
         fs::exists("/usr/lib/x86_64-linux-gnu/mutter-11/Meta-11.typelib") &&
         fs::exists("/usr/lib/gnome-shell/Shell-0.1.typelib") && fs::exists("/usr/bin/dbus-daemon");
}

// A session bus of the test's own, named in DBUS_SESSION_BUS_ADDRESS for
// this process and the ones it starts; a home whose data folder holds the
// user's copy of the extension; a GNOME session as the environment tells it.
class PrivateGnomeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_gjs_and_shell_typelibs()) GTEST_SKIP() << "no gjs, dbus-daemon or GNOME Shell's typelibs here";
    address_ = "unix:path=" + (bus_dir_.path() / "bus").string();
    bus_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--address=" + address_, "--nofork", "--nopidfile"}, home_.path());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(bus_dir_.path() / "bus"); })) << bus_->output();
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (home_.path() / ".local/share").string()));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (home_.path() / ".config").string()));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("XDG_CURRENT_DESKTOP", "GNOME"));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("WAYLAND_DISPLAY", "wayland-test"));
    // GNOME Shell's settings in a file of the home (GSettings picks its
    // backend once a process, at the first use).
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("GSETTINGS_BACKEND", "keyfile"));
    // The stand-in resource is compiled here, from its source.
    const auto [ok, out] = testing::run_shell("glib-compile-resources --sourcedir='" + kHostDir.string() + "' --target='" +
                               (bus_dir_.path() / "stand-in.gresource").string() + "' '" +
                               (kHostDir / "stand-in.gresource.xml").string() + "'");
    ASSERT_TRUE(ok) << out;
  }

  fs::path user_copy() const { return home_.path() / ".local/share/gnome-shell/extensions" / kUuid; }

  // Puts the built extension in `form` where the user's copy goes.
  void install_form(const std::string& form) {
    fs::remove_all(user_copy());
    fs::create_directories(user_copy().parent_path());
    fs::copy(kForms / form / kUuid, user_copy(), fs::copy_options::recursive);
  }

  // gjs running the user's copy, as the shell (owning org.gnome.Shell and
  // telling `version`) or as a process of its own.
  class Host {
   public:
    Host(PrivateGnomeSession& session, const std::vector<std::string>& options) {
      const fs::path commands = dir_.path() / "commands";
      EXPECT_EQ(::mkfifo(commands.c_str(), 0600), 0);
      std::vector<std::string> args = {"-m", (kHostDir / "host.js").string(),
                                       (session.bus_dir_.path() / "stand-in.gresource").string(),
                                       session.user_copy().string(), commands.string()};
      args.insert(args.end(), options.begin(), options.end());
      process_ = std::make_unique<ChildProcess>("/usr/bin/gjs", args, session.home_.path(),
                                                std::map<std::string, std::string>{{"GI_TYPELIB_PATH", kTypelibs}});
      ready_ = testing::eventually([&] { return process_->out().find("ready\n") != std::string::npos; });
      EXPECT_TRUE(ready_) << process_->output();
      // The host opens the FIFO once ready: a writer that doesn't wait for it.
      testing::eventually([&] {
        fd_ = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
      });
      EXPECT_GE(fd_, 0) << process_->output();
    }
    ~Host() {
      if (fd_ >= 0) ::close(fd_);
    }
    bool post(const std::string& command) {
      const std::string line = command + "\n";
      return fd_ >= 0 && ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // Sends a command and waits for its answer line.
    bool send(const std::string& command, const std::string& answer) {
      if (!post(command)) return false;
      const size_t answers = ++sent_;
      return testing::eventually([&] {
        const std::string out = process_->out();
        size_t lines = 0;
        for (char c : out) lines += c == '\n';
        return lines > answers && out.find(answer + "\n") != std::string::npos;
      });
    }
    ChildProcess& process() { return *process_; }

   private:
    testing::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int fd_ = -1;
    size_t sent_ = 0;
    bool ready_ = false;
  };

  ExtensionHolder::Kind holder() {
    auto bus = platform::gnome::open_session_bus();
    return platform::gnome::extension_holder(bus.get()).kind;
  }

  testing::TempHome home_;
  testing::TempDir bus_dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

// The FocusedWindowChanged signals of the bus, by their serials.
class Announcements {
 public:
  Announcements() : bus_(platform::gnome::open_session_bus()), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    id_ = g_dbus_connection_signal_subscribe(bus_.get(), nullptr, "example.vantrel.AgentShell", "FocusedWindowChanged",
                                             nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~Announcements() {
    g_dbus_connection_signal_unsubscribe(bus_.get(), id_);
    bus_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  size_t count() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return serials_.size();
  }
  const std::vector<uint32_t>& serials() const { return serials_; }

 private:
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
                        gpointer self) {
    GVariant* record = g_variant_get_child_value(args, 0);
    static_cast<Announcements*>(self)->serials_.push_back(platform::gnome::serial_of(record));
    g_variant_unref(record);
  }
  platform::gnome::OwnedConnection bus_;
  GMainContext* context_;
  unsigned id_ = 0;
  std::vector<uint32_t> serials_;
};

using GnomeModulesForm = PrivateGnomeSession;

// Enabled as GNOME 45+ enable it, the extension takes its name on the
// shell's connection, answers only the programs named in its list, tells
// every change of the window in front or its title, and gives the name up
// when disabled (and takes it again when enabled again).
TEST_F(GnomeModulesForm, EnableTakesTheNameOnlyTheProgramIsAnsweredChangesAreAnnouncedDisableGivesItUp) {
  install_form("modules");
  Host shell(*this, {"--as-shell", "47.1"});
  EXPECT_EQ(holder(), ExtensionHolder::Kind::none);
  ASSERT_TRUE(shell.send("enable", "enabled")) << shell.process().output();
  EXPECT_EQ(holder(), ExtensionHolder::Kind::shell);

  {
    ShellClient refused;
    auto answer = refused.focused();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the GNOME Shell extension does not answer this program");
    EXPECT_TRUE(refused.running());
  }
  std::ofstream(user_copy() / "allowed-program") << "/usr/bin/false\n" << self_path() << "\n";
  ShellClient client;
  auto nothing = client.focused();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing) << "nothing in front";

  Announcements announcements;
  ASSERT_TRUE(shell.send("focus an editor", "focused"));
  ASSERT_TRUE(testing::eventually([&] { return announcements.count() >= 1; }));
  ASSERT_TRUE(shell.send("title a new title", "titled"));
  ASSERT_TRUE(testing::eventually([&] { return announcements.count() >= 2; }));
  ASSERT_TRUE(shell.send("unfocus", "unfocused"));
  ASSERT_TRUE(testing::eventually([&] { return announcements.count() >= 3; }));
  const auto& serials = announcements.serials();
  EXPECT_LT(serials[0], serials[1]);
  EXPECT_LT(serials[1], serials[2]);
  // The client, told of the change, asks again and gets the newest.
  auto after = client.focused();
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after);

  // The shell disables it mid-run: said once in the log, and once when it
  // answers again.
  const auto log = [&] { return testing::read_file(home_.data_dir() / "agent.log"); };
  const auto times = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(shell.send("disable", "disabled"));
  EXPECT_TRUE(testing::eventually([&] { return holder() == ExtensionHolder::Kind::none; }));
  EXPECT_TRUE(testing::eventually([&] { return !client.focused(); }));
  EXPECT_EQ(client.focused().error(), "the GNOME Shell extension is not running");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.focused());
  EXPECT_EQ(times(log(), "GNOME Shell extension: stopped"), 1u) << log();
  EXPECT_EQ(times(log(), "GNOME Shell extension: running again"), 0u) << log();
  ASSERT_TRUE(shell.send("enable", "enabled"));
  EXPECT_TRUE(testing::eventually([&] { return client.focused().has_value(); }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.focused());
  EXPECT_EQ(times(log(), "GNOME Shell extension: running again"), 1u) << log();
  EXPECT_EQ(times(log(), "GNOME Shell extension: stopped"), 1u) << log();
}

// Each loader refuses the other form's extension.js: the ES-module loader
// gets no class from the legacy form.
TEST_F(GnomeModulesForm, TheLegacyFormDoesNotLoadAsAModule) {
  install_form("legacy");
  Host shell(*this, {"--as-shell", "45.0"});
  ASSERT_TRUE(shell.post("enable"));
  const auto ended = shell.process().wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << shell.process().output();
  EXPECT_EQ(ended->exit_status, 1);
  EXPECT_EQ(ended->out.find("enabled"), std::string::npos);
  EXPECT_EQ(holder(), ExtensionHolder::Kind::none);
}

using GnomeNameHolder = PrivateGnomeSession;

// The extension's name held by a process other than the shell (one that
// answers like the extension, and names this program): the client takes
// nothing from it, says so once in the log, and believes the shell's own
// extension once it holds the name.
TEST_F(GnomeNameHolder, OnlyTheShellsOwnConnectionIsBelieved) {
  install_form("modules");
  std::ofstream(user_copy() / "allowed-program") << self_path() << "\n";
  Host shell(*this, {"--as-shell", "47.1", "--state", "2"});
  Host other(*this, {});
  ASSERT_TRUE(other.send("enable", "enabled")) << other.process().output();
  ASSERT_EQ(holder(), ExtensionHolder::Kind::other);

  ShellClient client;
  auto answer = client.focused();
  ASSERT_FALSE(answer) << "believed another process";
  EXPECT_EQ(answer.error(), "another process holds the GNOME Shell extension's name");
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(client.picture(1));
  const std::string log = testing::read_file(home_.data_dir() / "agent.log");
  EXPECT_NE(log.find("example.vantrel.AgentShell is held by another process (pid " +
                     std::to_string(other.process().pid()) + "), not by GNOME Shell"),
            std::string::npos)
      << log;
  // Said once, however often it is asked.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.focused());
  const std::string again = testing::read_file(home_.data_dir() / "agent.log");
  EXPECT_EQ(again.find("held by another process"), again.rfind("held by another process")) << again;

  auto setup = platform::make_session_capture_setup(self_path());
  const auto state = setup->state();
  EXPECT_FALSE(state.screen);
  EXPECT_EQ(state.setup, "failed");

  // The other process goes; the shell's own extension takes the name.
  ASSERT_TRUE(other.send("disable", "disabled"));
  ASSERT_TRUE(shell.send("enable", "enabled"));
  ASSERT_TRUE(testing::eventually([&] { return client.focused().has_value(); })) << client.focused().error();
  EXPECT_TRUE(client.running());
  EXPECT_EQ(setup->state().setup, "not_needed");
}

// What a folder holds, by file name.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) names.insert(fs::relative(e.path(), dir).string());
  return names;
}

std::string shell_setting(const std::string& key) {
  GSettings* settings = g_settings_new("org.gnome.shell");
  GVariant* value = g_settings_get_value(settings, key.c_str());
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(value);
  g_object_unref(settings);
  return out;
}

bool have_shell_settings_schema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

// What capture_support would answer, or the set-up's error.
std::string answer_of(const Result<platform::CaptureSupport>& s) {
  return s ? std::string(s->screen ? "screen " : "no screen ") + s->setup : "error: " + s.error();
}

void set_user_extensions_off(bool off) {
  GSettings* settings = g_settings_new("org.gnome.shell");
  g_settings_set_boolean(settings, "disable-user-extensions", off);
  g_settings_sync();
  g_object_unref(settings);
}

// The home the set-up writes the user's copy in.
enum class Home {
  plain,         // the test machine's own file system (ext4, tmpfs ...)
  swap_refused,  // one that refuses to swap two folders, as FUSE does
  bindfs,        // a real FUSE file system: bindfs over the home
};

int swap_refused(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

// The GNOME set-up's tests on each of these homes.
class GnomeSetUpForm : public PrivateGnomeSession, public ::testing::WithParamInterface<Home> {
 protected:
  void SetUp() override {
    if (GetParam() == Home::bindfs) {
      if (!fs::exists("/dev/fuse") || !fs::exists("/usr/bin/bindfs"))
        GTEST_SKIP() << "no FUSE here (/dev/fuse or bindfs is missing): the swap refused is tested through the seam";
      const auto [mounted, out] =
          testing::run_shell("bindfs '" + backing_.path().string() + "' '" + home_.path().string() + "'");
      if (!mounted) GTEST_SKIP() << "bindfs could not mount here: " << out;
      mounted_ = true;
    }
    if (GetParam() == Home::swap_refused) platform::gnome::folder_moves.exchange = swap_refused;
    PrivateGnomeSession::SetUp();
  }
  void TearDown() override {
    platform::gnome::folder_moves = saved_moves_;
    if (!mounted_) return;
    bus_.reset();  // its working folder is in the mount
    const auto [unmounted, out] = testing::run_shell("fusermount3 -u '" + home_.path().string() + "'");
    if (!unmounted) testing::run_shell("fusermount3 -u -z '" + home_.path().string() + "'");
    EXPECT_TRUE(unmounted) << out;
  }

  testing::TempDir backing_;
  bool mounted_ = false;
  const platform::gnome::FolderMoves saved_moves_ = platform::gnome::folder_moves;
};

INSTANTIATE_TEST_SUITE_P(Homes, GnomeSetUpForm, ::testing::Values(Home::plain, Home::swap_refused, Home::bindfs),
                         [](const ::testing::TestParamInfo<Home>& info) {
                           switch (info.param) {
                             case Home::plain: return std::string("OnTheMachinesFileSystem");
                             case Home::swap_refused: return std::string("WhereTheSwapIsRefused");
                             case Home::bindfs: return std::string("OnABindfsHome");
                           }
                           return std::string();
                         });

// The set-up writes the form the running shell loads, by its ShellVersion,
// and writes it whole over a copy of another form or version (one the
// shell reports out of date after an upgrade among them): no file of the
// other stays, the list of programs keeps the ones that still exist, and
// user extensions switched off are switched on, which the answer and the
// log tell.
TEST_P(GnomeSetUpForm, WritesTheFormOfTheRunningShellWholeOverAnotherOne) {
  if (!have_shell_settings_schema()) GTEST_SKIP() << "GNOME Shell's settings schema is not installed";
  const fs::path gone = home_.path() / "old/vantrel-agent";
  const fs::path other_copy = home_.path() / "bin/vantrel-agent";
  fs::create_directories(other_copy.parent_path());
  fs::copy_file("/bin/true", other_copy);

  struct Case {
    std::string shell_version;
    std::optional<std::string> state;  // the shell's record of the extension
    std::string before;                // the form in the user's copy beforehand; "" for none
    bool extensions_off;
    std::string form, answer, log;
  };
  const std::vector<Case> cases = {
      {"47.1", "4", "legacy", false, "modules", "no screen log_in_again", "form of GNOME Shell 45 and later"},
      {"44.3", "4", "modules", true, "legacy", "no screen log_in_again_extensions_on",
       "GNOME's user extensions were switched off; switched them on"},
      {"49.0", std::nullopt, "", false, "modules", "no screen log_in_again", "form of GNOME Shell 45 and later"},
      {"43.9", "3", "legacy", false, "legacy", "no screen log_in_again", "form of GNOME Shell 43 and 44"},
      {"48.rc", "2", "legacy", true, "modules", "screen extensions_turned_on",
       "GNOME's user extensions were switched off; switched them on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell_version + " over " + (c.before.empty() ? "nothing" : c.before));
    fs::remove_all(user_copy());
    if (!c.before.empty()) {
      install_form(c.before);
      // Another version's files beside the form's own.
      std::ofstream(user_copy() / "prefs.js") << "// an older version's preferences\n";
      fs::create_directories(user_copy() / "schemas");
      std::ofstream(user_copy() / "schemas/gschemas.compiled") << "x";
      std::ofstream(user_copy() / "allowed-program") << gone.string() << "\n" << other_copy.string() << "\n";
    }
    set_user_extensions_off(c.extensions_off);
    std::vector<std::string> options = {"--as-shell", c.shell_version};
    if (c.state) options.insert(options.end(), {"--state", *c.state});
    Host shell(*this, options);
    const size_t log_before = testing::read_file(home_.data_dir() / "agent.log").size();

    auto setup = platform::make_session_capture_setup(self_path());
    if (c.state == "4") {
      EXPECT_EQ(setup->state().setup, "failed") << "out of date";
    }
    auto installed = setup->install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(std::string(installed->screen ? "screen " : "no screen ") + installed->setup, c.answer);

    std::set<std::string> expected = {"allowed-program"};
    const auto form = c.form == "modules" ? platform::gnome::ExtensionForm::modules
                                          : platform::gnome::ExtensionForm::legacy;
    for (const auto& [name, contents] : platform::gnome::extension_files(form)) {
      expected.insert(std::string(name));
      EXPECT_EQ(testing::read_file(user_copy() / std::string(name)),
                testing::read_file(kForms / c.form / kUuid / std::string(name)))
          << name;
    }
    EXPECT_EQ(files_in(user_copy()), expected);
    EXPECT_EQ(testing::read_file(user_copy() / "allowed-program"),
              (c.before.empty() ? "" : other_copy.string() + "\n") + self_path() + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(user_copy().parent_path()), fs::directory_iterator()), 1)
        << "nothing left beside it";
    EXPECT_EQ(shell_setting("disable-user-extensions"), "false");
    EXPECT_NE(shell_setting("enabled-extensions").find(kUuid), std::string::npos);
    const std::string log = testing::read_file(home_.data_dir() / "agent.log").substr(log_before);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (!c.extensions_off) {
      EXPECT_EQ(log.find("user extensions"), std::string::npos) << log;
    }
    if (c.state == "4") {
      EXPECT_EQ(setup->state().setup, "log_in_again") << "the matching form is in place";
    }
  }
}

// An older copy of the extension runs and answers: the settings offer the
// update; the set-up writes the new one whole, which the shell loads at the
// next log-in, and says so.
TEST_P(GnomeSetUpForm, AnOlderRunningCopyIsUpdatedForTheNextLogIn) {
  install_form("modules");
  const std::string current = testing::read_file(user_copy() / "extension.js");
  const std::string version = "return " + std::to_string(platform::gnome::kExtensionVersion) + ";";
  std::string older = current;
  ASSERT_NE(older.find(version), std::string::npos);
  older.replace(older.find(version), version.size(), "return 1;");
  std::ofstream(user_copy() / "extension.js") << older;
  std::ofstream(user_copy() / "prefs.js") << "// an older version's preferences\n";
  std::ofstream(user_copy() / "allowed-program") << self_path() << "\n";
  Host shell(*this, {"--as-shell", "46.2"});
  ASSERT_TRUE(shell.send("enable", "enabled")) << shell.process().output();

  auto setup = platform::make_session_capture_setup(self_path());
  EXPECT_EQ(std::string(setup->state().screen ? "screen " : "no screen ") + setup->state().setup,
            "screen update_gnome_extension");
  auto installed = setup->install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->screen) << "the older copy still answers until then";
  EXPECT_EQ(installed->setup, "log_in_to_update");
  EXPECT_EQ(testing::read_file(user_copy() / "extension.js"), current);
  EXPECT_FALSE(fs::exists(user_copy() / "prefs.js"));
  EXPECT_EQ(setup->state().setup, "log_in_to_update");
}

// The user's copy in `form` made as version `version` of the extension
// (metadata.json and the Version it tells), for the shells `shells`.
void make_version(const fs::path& copy, unsigned version, const std::string& shells) {
  const std::string ours = std::to_string(platform::gnome::kExtensionVersion);
  std::string code = testing::read_file(copy / "extension.js");
  const std::string told = "return " + ours + ";";
  ASSERT_NE(code.find(told), std::string::npos);
  code.replace(code.find(told), told.size(), "return " + std::to_string(version) + ";");
  std::ofstream(copy / "extension.js") << code;
  std::string metadata = testing::read_file(copy / "metadata.json");
  const size_t at = metadata.find("\"version\": " + ours);
  ASSERT_NE(at, std::string::npos) << metadata;
  metadata.replace(at, 11 + ours.size(), "\"version\": " + std::to_string(version));
  const size_t list = metadata.find("\"shell-version\": [");
  ASSERT_NE(list, std::string::npos) << metadata;
  metadata.replace(list, metadata.find(']', list) + 1 - list, "\"shell-version\": [" + shells + "]");
  std::ofstream(copy / "metadata.json") << metadata;
}

// A newer copy of the extension, which another (newer) copy of the program
// set up and which refuses this one: kept as it is, with this program added
// to its list, running or not. A newer copy made for other shells than the
// running one can't load at all: this program's form replaces it.
TEST_P(GnomeSetUpForm, ANewerCopyIsKeptAndTakesThisProgramToo) {
  if (!have_shell_settings_schema()) GTEST_SKIP() << "GNOME Shell's settings schema is not installed";
  const fs::path other_copy = home_.path() / "newer/vantrel-agent";
  fs::create_directories(other_copy.parent_path());
  fs::copy_file("/bin/true", other_copy);
  const unsigned newer = platform::gnome::kExtensionVersion + 1;
  struct Case {
    std::string what;
    std::vector<std::string> shell;  // the host's options
    std::string shells;              // the newer copy's shell-version list
    bool kept;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"running", {"--as-shell", "47.1"}, "\"45\", \"46\", \"47\"", true, "no screen install_gnome_extension",
       "screen not_needed"},
      {"turned off", {"--as-shell", "46.2", "--state", "2"}, "\"46\"", true, "no screen install_gnome_extension",
       "screen not_needed"},
      {"made for older shells", {"--as-shell", "47.1", "--state", "4"}, "\"43\", \"44\"", false, "no screen failed",
       "no screen log_in_again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_form("modules");
    make_version(user_copy(), newer, c.shells);
    std::ofstream(user_copy() / "allowed-program") << other_copy.string() << "\n";
    const std::string newer_code = testing::read_file(user_copy() / "extension.js");
    Host shell(*this, c.shell);
    if (c.shell.size() == 2) {
      ASSERT_TRUE(shell.send("enable", "enabled")) << shell.process().output();
    }
    const size_t log_before = testing::read_file(home_.data_dir() / "agent.log").size();
    auto setup = platform::make_session_capture_setup(self_path());
    EXPECT_EQ(answer_of(setup->state()), c.before);
    auto installed = setup->install();
    EXPECT_EQ(answer_of(installed), c.after);
    const std::string log = testing::read_file(home_.data_dir() / "agent.log").substr(log_before);
    if (c.kept) {
      EXPECT_EQ(testing::read_file(user_copy() / "extension.js"), newer_code) << "not written over";
      EXPECT_EQ(testing::read_file(user_copy() / "allowed-program"), other_copy.string() + "\n" + self_path() + "\n");
      EXPECT_NE(log.find("the user's copy is a newer version (" + std::to_string(newer) + ", this is " +
                         std::to_string(platform::gnome::kExtensionVersion) + "); kept"),
                std::string::npos)
          << log;
      EXPECT_EQ(answer_of(setup->state()), c.after);
    } else {
      EXPECT_EQ(testing::read_file(user_copy() / "extension.js"),
                testing::read_file(kForms / "modules" / kUuid / "extension.js"));
      EXPECT_EQ(log.find("newer version"), std::string::npos) << log;
    }
  }
}

// A user's copy that is a link (a developer's checkout) becomes a folder of
// its own; the log says so, and the checkout is left as it was.
TEST_P(GnomeSetUpForm, ALinkedCopyBecomesAFolderAndTheLogSaysSo) {
  if (!have_shell_settings_schema()) GTEST_SKIP() << "GNOME Shell's settings schema is not installed";
  const fs::path checkout = home_.path() / "src/vantrel/dist/gnome-shell-extension/legacy";
  fs::create_directories(checkout);
  fs::copy(kForms / "legacy" / kUuid, checkout, fs::copy_options::recursive);
  std::ofstream(checkout / "README.md") << "# the extension, in a checkout\n";
  fs::create_directories(user_copy().parent_path());
  fs::create_directory_symlink(checkout, user_copy());
  Host shell(*this, {"--as-shell", "47.1", "--state", "4"});
  auto installed = platform::make_session_capture_setup(self_path())->install();
  EXPECT_EQ(answer_of(installed), "no screen log_in_again");
  EXPECT_FALSE(fs::is_symlink(user_copy()));
  EXPECT_EQ(testing::read_file(user_copy() / "extension.js"),
            testing::read_file(kForms / "modules" / kUuid / "extension.js"));
  EXPECT_EQ(files_in(checkout), (std::set<std::string>{"README.md", "extension.js", "metadata.json"}));
  const std::string log = testing::read_file(home_.data_dir() / "agent.log");
  EXPECT_NE(log.find("GNOME Shell extension: the user's copy was a link to " + checkout.string() +
                     "; it is a folder of its own now"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::distance(fs::directory_iterator(user_copy().parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";
}

// Two copies of the program set up at the same instant over an older copy:
// the folder is written whole once, and both are in its list.
TEST_P(GnomeSetUpForm, TwoCopiesSettingUpAtOnceAreBothListed) {
  install_form("modules");
  make_version(user_copy(), 1, "\"46\"");
  std::ofstream(user_copy() / "allowed-program") << "";
  const fs::path other_copy = home_.path() / "other/vantrel-agent";
  fs::create_directories(other_copy.parent_path());
  fs::copy_file("/bin/true", other_copy);
  Host shell(*this, {"--as-shell", "46.2"});
  ASSERT_TRUE(shell.send("enable", "enabled")) << shell.process().output();

  std::latch start(2);
  std::vector<std::string> answers(2);
  std::vector<std::thread> setups;
  const std::vector<std::string> programs = {self_path(), other_copy.string()};
  for (size_t i = 0; i < programs.size(); ++i)
    setups.emplace_back([&, i] {
      auto setup = platform::make_session_capture_setup(programs[i]);
      start.arrive_and_wait();
      auto installed = setup->install();
      answers[i] = installed ? "done" : installed.error();
    });
  for (auto& t : setups) t.join();
  EXPECT_EQ(answers, (std::vector<std::string>{"done", "done"}));
  const std::string list = testing::read_file(user_copy() / "allowed-program");
  for (const auto& program : programs) EXPECT_NE(list.find(program + "\n"), std::string::npos) << list;
  std::set<std::string> expected = {"allowed-program"};
  for (const auto& [name, contents] : platform::gnome::extension_files(platform::gnome::ExtensionForm::modules)) {
    expected.insert(std::string(name));
    EXPECT_EQ(testing::read_file(user_copy() / std::string(name)), std::string(contents)) << name;
  }
  EXPECT_EQ(files_in(user_copy()), expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(user_copy().parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";
}

// Where the swap is refused and the new folder then can't be renamed in,
// the old one is put back as it was, and nothing is left beside it.
std::string refused_target;
int rename_refused_into(const char* from, const char* to) {
  if (refused_target == to && std::string(from).find(".new-") != std::string::npos) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

using GnomeSetUpFallback = PrivateGnomeSession;

TEST_F(GnomeSetUpFallback, TheOldFolderIsPutBackWhenTheNewOneCannotGoIn) {
  const platform::gnome::FolderMoves saved = platform::gnome::folder_moves;
  platform::gnome::folder_moves = {swap_refused, rename_refused_into};
  refused_target = user_copy().string();
  install_form("legacy");
  const std::set<std::string> before = files_in(user_copy());
  const std::string code = testing::read_file(user_copy() / "extension.js");
  Host shell(*this, {"--as-shell", "47.1", "--state", "4"});
  auto installed = platform::make_session_capture_setup(self_path())->install();
  platform::gnome::folder_moves = saved;
  EXPECT_EQ(answer_of(installed),
            "error: the GNOME Shell extension could not be installed: the folder could not be replaced: "
            "Input/output error");
  EXPECT_EQ(files_in(user_copy()), before);
  EXPECT_EQ(testing::read_file(user_copy() / "extension.js"), code);
  EXPECT_EQ(std::distance(fs::directory_iterator(user_copy().parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";
}

}  // namespace
}  // namespace vantrel
