// Application context: names, editor projects from real folders, terminal
// screen text and icons, on fake platform services.
#include "capture/app_context.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/encoding/base64.h"
#include "core/encoding/png_data_url.h"
#include "core/encoding/siphash.h"
#include "platform/fake/fake_desktop.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace fs = std::filesystem;
using platform::FakeImageCodec;
using platform::FakeProcessFolders;
using platform::FakeWindowQuery;
using platform::FrontWindow;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kNow = 1'770'000'000 * kSec;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// The project hint of an editor whose working folder is `folder`.
std::optional<std::string> hint_for(const fs::path& folder) {
  FakeProcessFolders folders;
  folders.folders[42] = folder.string();
  ProjectCache cache;
  return editor_project_hint("Code", 42, kNow, cache, folders);
}

fs::path nested(fs::path base, int levels) {
  for (int i = 0; i < levels; ++i) base /= "d" + std::to_string(i);
  fs::create_directories(base);
  return base;
}

}  // namespace

TEST(AppName, Normalising) {
  const std::pair<const char*, const char*> cases[] = {
      {"  whatsapp.ROOT  ", "WhatsApp"}, {"WHATSAPP", "WhatsApp"},           {"WhatsApp Beta", "WhatsApp Beta"},
      {" Firefox.root ", "Firefox.root"}, {".root", ".root"},                 {".ROOT", ".ROOT"},
      {"whatsapp.root.root", "whatsapp.root.root"}, {" \t\u00a0 ", ""},       {"", ""},
      {"\u3000Safari\n", "Safari"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_app_name(in), out) << in;
}

TEST(AppName, OneTableOfBrowsersEditorsAndTerminals) {
  enum Kind { none, browser, editor, terminal };
  struct Case {
    const char* name;
    Kind kind;
  };
  // macOS names, and X11 class names (WM_CLASS) of the common programs.
  const Case cases[] = {
      {"Archive Utility", browser},  // "arc" anywhere in the name
      {"Google-chrome", browser},
      {"Microsoft EDGE", browser},
      {"Chromium", browser},
      {"Chromium-browser", browser},
      {"firefox", browser},
      {"Brave-browser", browser},
      {"Vivaldi-stable", browser},
      {"Opera", browser},
      {"org.gnome.Epiphany", browser},
      {"Operations Console", none},  // "opera" only as the whole name
      {"Finder", none},
      {"Claude Code", editor},  // "code"
      {"Code", editor},
      {"VSCodium", editor},
      {"jetbrains-idea", editor},
      {"Android Studio", editor},
      {"Notes", none},
      {"Warp", terminal},
      {"cmd.exe", terminal},
      {"Gnome-terminal", terminal},
      {"\u212Aitty", terminal},  // the Kelvin sign lower-cases to k
      {"XTerm", terminal},
      {"konsole", terminal},
      {"Tilix", terminal},
      {"Terminator", terminal},
      {"foot", terminal},
      {"footclient", terminal},
      {"Football Manager", none},  // "foot" only as the whole name
      {"URxvt", terminal},
      {"Alacritty", terminal},
      {"kitty", terminal},
      {"org.wezfurlong.wezterm", terminal},
      {"Xfce4-terminal", terminal},
      {"kgx", terminal},
      {"org.gnome.Console", terminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_browser(c.name), c.kind == browser);
    EXPECT_EQ(is_editor(c.name), c.kind == editor);
    EXPECT_EQ(is_terminal(c.name), c.kind == terminal);
  }
}

TEST(EditorProject, RepositoryRootIsFoundTwelveFoldersUp) {
  TempDir dir;
  fs::create_directories(dir.path() / "repo" / ".git");
  // The working folder and 11 of its ancestors are tested.
  EXPECT_EQ(hint_for(nested(dir.path() / "repo", 6)), "repo");
  EXPECT_EQ(hint_for(nested(dir.path() / "repo", 11)), "repo");
  EXPECT_EQ(hint_for(nested(dir.path() / "repo", 12)), std::nullopt);
  // Without a root the working folder's own manifests still count.
  write_file(nested(dir.path() / "repo", 12) / "package.json", R"({"name": "deep"})");
  EXPECT_EQ(hint_for(nested(dir.path() / "repo", 12)), "deep");
  // A ".git" file (a worktree) marks a root as well.
  write_file(dir.path() / "wt" / ".git", "gitdir: elsewhere");
  EXPECT_EQ(hint_for(nested(dir.path() / "wt", 2)), "wt");
  // A folder without any root gives nothing.
  EXPECT_EQ(hint_for(nested(dir.path() / "plain", 1)), std::nullopt);
}

TEST(EditorProject, HomeFolderIsNoProject) {
  TempHome home;
  fs::create_directories(home.path() / ".git");
  EXPECT_EQ(hint_for(home.path()), std::nullopt);
  EXPECT_EQ(hint_for(nested(home.path() / "notes", 1)), std::nullopt);
  setenv("HOME", (home.path().string() + "/").c_str(), 1);  // compared by components
  EXPECT_EQ(hint_for(home.path()), std::nullopt);
  // A manifest beats the rule.
  write_file(home.path() / "Cargo.toml", "[package]\nname = \"dots\"\n");
  EXPECT_EQ(hint_for(home.path()), "dots");
}

TEST(EditorProject, ManifestsInOrder) {
  TempDir dir;
  const fs::path root = dir.path() / "folder-name";
  fs::create_directories(root / ".git");
  auto hint = [&] { return hint_for(root); };

  write_file(root / "pyproject.toml", "[project]\nname = \"py-name\"\n");
  EXPECT_EQ(hint(), "py-name");
  write_file(root / "go.mod", "// comment\n  module example.com/team/go-name  \nmodule later\n");
  EXPECT_EQ(hint(), "go-name");
  write_file(root / "go.mod", "module example.com/team/\n");  // empty after the slash: go.mod gives none
  EXPECT_EQ(hint(), "py-name");
  write_file(root / "Cargo.toml", "[dependencies]\nname = \"dep\"\n[package]\r\nname = 'tool'\r\n");
  EXPECT_EQ(hint(), "tool");
  write_file(root / "package.json", R"({"name": "@acme/widget"})");
  EXPECT_EQ(hint(), "widget");
  write_file(root / "package.json", R"({"name": 5})");
  EXPECT_EQ(hint(), "tool");
  write_file(root / "package.json", "{not json");
  EXPECT_EQ(hint(), "tool");
  write_file(root / "package.json", "{\"name\": \"bad\xff\"}");  // not UTF-8
  EXPECT_EQ(hint(), "tool");
  // A manifest over 1 MiB counts as unreadable.
  write_file(root / "package.json", R"({"name": "huge", "pad": ")" + std::string(1048576, 'x') + "\"}");
  EXPECT_EQ(hint(), "tool");
  write_file(root / "package.json", R"({"name": "small", "pad": ")" + std::string(1000, 'x') + "\"}");
  EXPECT_EQ(hint(), "small");
}

TEST(EditorProject, SpecialFilesAsManifestsAreNotWaitedOn) {
  TempDir dir;
  const fs::path root = dir.path() / "folder-name";
  fs::create_directories(root / ".git");
  std::vector<fs::path> fifos;
  for (const char* name : {"package.json", "Cargo.toml", "go.mod", "pyproject.toml"}) {
    fifos.push_back(root / name);
    testing::make_fifo(fifos.back());
  }
  std::optional<std::string> hint;
  EXPECT_TRUE(testing::returns_despite_fifos(fifos, [&] { hint = hint_for(root); }));
  EXPECT_EQ(hint, "folder-name");
}

TEST(EditorProject, LookupsAreCachedPerProcessForAMinute) {
  TempDir dir;
  fs::create_directories(dir.path() / "proj" / ".git");
  FakeProcessFolders folders;
  folders.folders[7] = (dir.path() / "proj").string();
  ProjectCache cache;

  EXPECT_EQ(editor_project_hint("Cursor", 7, kNow, cache, folders), "proj");
  fs::rename(dir.path() / "proj", dir.path() / "moved");
  EXPECT_EQ(editor_project_hint("Cursor", 7, kNow + 59 * kSec + kSec - 1, cache, folders), "proj");
  EXPECT_EQ(folders.asked.size(), 1u);
  EXPECT_EQ(editor_project_hint("Cursor", 7, kNow + 60 * kSec, cache, folders), std::nullopt);
  EXPECT_EQ(folders.asked.size(), 2u);
  // A failed lookup is cached like a found one.
  EXPECT_EQ(editor_project_hint("Cursor", 7, kNow + 70 * kSec, cache, folders), std::nullopt);
  EXPECT_EQ(folders.asked.size(), 2u);
  // Another process is looked up at once.
  EXPECT_EQ(editor_project_hint("Cursor", 8, kNow + 70 * kSec, cache, folders), std::nullopt);
  EXPECT_EQ(folders.asked.size(), 3u);
  // Not an editor: nothing read, cache untouched.
  EXPECT_EQ(editor_project_hint("Safari", 9, kNow + 80 * kSec, cache, folders), std::nullopt);
  EXPECT_EQ(folders.asked.size(), 3u);
  ASSERT_TRUE(cache.last);
  EXPECT_EQ(cache.last->pid, 8);
}

TEST(EditorProject, TomlNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"[package]\nname = \"a\"", "a"},
      {"[project]\n  name=b  ", "b"},
      {"[package]\nnamespace = \"x\"", "x"},  // the first four letters are the test
      {"[package]\nname\nname = \"\"\nname = '\"c\"'", "c"},
      {"name = \"top\"\n[package]", std::nullopt},
      {"[package]\n[package.metadata]\nname = \"meta\"", std::nullopt},
      {"[dependencies]\nname = \"dep\"\n[project]\nname = \"p\"", "p"},
      {"[package]\nversion = \"1\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [toml, name] : cases) EXPECT_EQ(manifest_project_name(toml), name) << toml;
}

TEST(TerminalObservation, MarkersAndFields) {
  const auto working = terminal_observation("iTerm2", std::string("~/src"), "esc To Interrupt · auto-accept");
  ASSERT_TRUE(working);
  EXPECT_EQ(working->state, SessionState::Working);
  EXPECT_TRUE(working->working);
  EXPECT_EQ(working->tool, "claude-code");
  EXPECT_EQ(working->source, "screen");
  EXPECT_EQ(working->title, "~/src");
  EXPECT_FALSE(working->elapsed_sec || working->project_path || working->model);
  EXPECT_EQ(working->tokens, 0u);
  EXPECT_EQ(working->cost_usd, 0.0);
  EXPECT_TRUE(std::regex_match(working->external_id, std::regex("screen-[1-9a-f][0-9a-f]*")))
      << working->external_id;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(siphash(std::string("iTerm2\xff"), 0, 0, 1, 3)));
  EXPECT_EQ(working->external_id, std::string("screen-") + hex);

  const auto waiting = terminal_observation("iTerm2", std::nullopt, "? for shortcuts");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, SessionState::Running);
  EXPECT_FALSE(waiting->working);
  EXPECT_EQ(waiting->title, std::nullopt);
  EXPECT_EQ(waiting->external_id, working->external_id);  // one id per application

  EXPECT_NE(terminal_observation("Terminal", std::nullopt, "Claude Code")->external_id, working->external_id);
  EXPECT_EQ(terminal_observation("iTerm2", std::nullopt, "$ ls"), std::nullopt);
  EXPECT_EQ(terminal_observation("Notes", std::nullopt, "to interrupt"), std::nullopt);
}

TEST(TerminalObservation, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 with key 00..0f, the reference's own vectors.
  std::string key(16, '\0');
  for (int i = 0; i < 16; ++i) key[i] = static_cast<char>(i);
  uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    k1 |= uint64_t{static_cast<unsigned char>(key[8 + i])} << (8 * i);
  }
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(AppIcons, TheTicksWindowIsAsked) {
  FakeWindowQuery query;
  FakeImageCodec codec;
  SeenApps seen{"Editor"};
  SharedAppIcons icons;
  const std::string png_url = "data:image/png;base64,iVBORw0KGgo=";
  query.icons[11] = png_url;
  query.icons[22] = "data:image/png;base64,OTHER";
  query.front = FrontWindow{"Other", "", 2, 22, std::nullopt};  // what a second query would see now

  collect_app_icon(seen, icons, FrontWindow{" Editor ", "t", 1, 11, std::nullopt}, query, codec, {});
  EXPECT_EQ(query.front_calls, 0);
  EXPECT_EQ((*icons.lock()), (AppIcons{{"Editor", png_url}}));
}

TEST(AppIcons, OtherFormatsBecomePng) {
  FakeWindowQuery query;
  FakeImageCodec codec;
  SeenApps seen;
  SharedAppIcons icons;
  const std::string jpeg = "\xFF\xD8\xFFjpeg";
  codec.decodable[jpeg] = platform::Image{16, 8, std::vector<uint8_t>(16 * 8 * 4)};
  const FrontWindow a{"A", "", 1, 1, std::nullopt}, b{"B", "", 2, 2, std::nullopt}, c{"C", "", 3, 3, std::nullopt},
      d{"D", "", 4, 4, std::nullopt};
  query.icons[1] = "data:image/jpeg;base64,  " + encode_base64(jpeg) + " \n";
  query.icons[2] = "data:image/png;base64,";  // nothing after the prefix
  query.icons[3] = "image/png " + encode_base64(jpeg);  // no base64 part
  query.icons[4] = "data:image/gif;base64," + encode_base64("GIF89a");  // not decodable

  for (const auto& w : {a, b, c, d}) collect_app_icon(seen, icons, w, query, codec, {});
  const auto stored = *icons.lock();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("A"), "data:image/png;base64," + encode_base64(FakeImageCodec::fake_png(16, 8)));
}

TEST(AppIcons, MapIsEmptiedAtTwoHundred) {
  FakeWindowQuery query;
  FakeImageCodec codec;
  SharedAppIcons icons;
  SeenApps seen;
  const std::string url = "data:image/png;base64,AAAA";
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string name = "app" + std::to_string(i);
    seen.insert(name);
    query.icons[i + 1] = url;
    collect_app_icon(seen, icons, FrontWindow{name, "", 1, i + 1, std::nullopt}, query, codec, {});
    if (i == 198) {
      EXPECT_EQ(icons.lock()->size(), 199u);
    }
  }
  EXPECT_EQ(icons.lock()->size(), 200u);
  // The 201st application finds 200 icons: map and seen set start afresh.
  seen.insert("app-new");
  query.icons[500] = url;
  collect_app_icon(seen, icons, FrontWindow{"app-new", "", 1, 500, std::nullopt}, query, codec, {});
  EXPECT_EQ((*icons.lock()), (AppIcons{{"app-new", url}}));
  EXPECT_TRUE(seen.empty());
}

TEST(AppIcons, WhatsAppIsFoundByFile) {
  TempDir dir;
  IconSearchFolders folders{{dir.path() / "apps"}, {dir.path() / "hicolor"}, {dir.path() / "pixmaps"}};
  write_file(dir.path() / "apps" / "a.desktop", "[Desktop Entry]\nName=Notes\nIcon=notes\n");
  write_file(dir.path() / "apps" / "w.desktop",
             "[Desktop Entry]\n  Exec=/opt/WhatsApp/run %U\n  Icon = x\nIcon=com.wa \n");
  write_file(dir.path() / "hicolor" / "32x32" / "apps" / "com.wa.png", kPng + "32");
  write_file(dir.path() / "hicolor" / "256x256" / "apps" / "com.wa.png", kPng + "256");
  FakeWindowQuery query;
  FakeImageCodec codec;
  SeenApps seen;
  SharedAppIcons icons;
  query.icons[5] = "data:image/png;base64,FROMWINDOW";

  collect_app_icon(seen, icons, FrontWindow{"whatsapp.root", "", 1, 5, std::nullopt}, query, codec, folders);
  EXPECT_EQ(query.icon_calls, 0);
  EXPECT_EQ(icons.lock()->at("WhatsApp"), *png_data_url(kPng + "256"));
}

TEST(AppIcons, IconFileSearchStaysInsideTheIconFolders) {
  TempDir dir;
  IconSearchFolders folders{{dir.path() / "apps"}, {dir.path() / "hicolor"}, {dir.path() / "pixmaps"}};
  const fs::path outside = dir.path() / "outside.png";
  write_file(outside, kPng + "outside");
  fs::create_directories(dir.path() / "hicolor" / "48x48" / "apps");
  fs::create_symlink(outside, dir.path() / "hicolor" / "48x48" / "apps" / "linked.png");
  write_file(dir.path() / "hicolor" / "64x64" / "apps" / "notpng.png", "GIF89a");
  write_file(dir.path() / "apps" / "1.desktop", "Name=WhatsApp\nIcon=" + outside.string() + "\n");
  write_file(dir.path() / "apps" / "2.desktop", "StartupWMClass=whatsapp\nIcon=../hicolor/x\n");
  write_file(dir.path() / "apps" / "3.desktop", "name=whatsapp\nIcon=linked\n");
  write_file(dir.path() / "apps" / "4.desktop", "NAME=WHATSAPP\nicon=lower\nIcon=notpng\n");
  write_file(dir.path() / "apps" / "5.desktop", "Comment=whatsapp\nIcon=unrelated\n");
  write_file(dir.path() / "hicolor" / "32x32" / "apps" / "unrelated.png", kPng + "unrelated");
  EXPECT_EQ(find_icon_file("whatsapp", folders), std::nullopt);

  // The last candidate is the word itself, here in the pixmaps folder.
  write_file(dir.path() / "pixmaps" / "whatsapp.png", kPng + "pixmap");
  EXPECT_EQ(find_icon_file("whatsapp", folders), png_data_url(kPng + "pixmap"));
  // An absolute path inside the allowed roots is used as it stands.
  write_file(dir.path() / "apps" / "0.desktop",
             "Name=WhatsApp\nIcon=" + (dir.path() / "pixmaps" / "abs.png").string() + "\n");
  write_file(dir.path() / "pixmaps" / "abs.png", kPng + "abs");
  EXPECT_EQ(find_icon_file("whatsapp", folders), png_data_url(kPng + "abs"));
}

TEST(AppIcons, SpecialFilesInTheSearchAreNotWaitedOn) {
  TempDir dir;
  IconSearchFolders folders{{dir.path() / "apps"}, {dir.path() / "hicolor"}, {dir.path() / "pixmaps"}};
  const fs::path entry = dir.path() / "apps" / "whatsapp.desktop";
  const fs::path icon = dir.path() / "pixmaps" / "fifo.png";
  testing::make_fifo(entry);
  testing::make_fifo(icon);
  write_file(dir.path() / "apps" / "other.desktop", "Name=WhatsApp\nIcon=" + icon.string() + "\n");
  write_file(dir.path() / "pixmaps" / "whatsapp.png", kPng + "pixmap");
  std::optional<std::string> found;
  EXPECT_TRUE(testing::returns_despite_fifos({entry, icon}, [&] { found = find_icon_file("whatsapp", folders); }));
  EXPECT_EQ(found, png_data_url(kPng + "pixmap"));
}

TEST(AppIcons, PngDataUrl) {
  EXPECT_EQ(png_data_url("\x89PN"), std::nullopt);
  EXPECT_EQ(png_data_url("GIF89a...."), std::nullopt);
  EXPECT_EQ(png_data_url("\x89PNG"), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(png_data_url("\x89PNGx"), "data:image/png;base64,iVBOR3g=");
}

TEST(AppIcons, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(encode_base64(raw), text);
    EXPECT_EQ(decode_base64(text), raw);
  }
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9"})
    EXPECT_FALSE(decode_base64(bad).has_value()) << bad;
}

TEST(AppIcons, PathUnderAny) {
  TempDir dir;
  fs::create_directories(dir.path() / "b" / "in");
  fs::create_directories(dir.path() / "bc");
  write_file(dir.path() / "bc" / "f.png", "x");
  write_file(dir.path() / "b" / "in" / "f.png", "x");
  fs::create_symlink(dir.path() / "bc" / "f.png", dir.path() / "b" / "link.png");
  const std::vector<fs::path> roots = {dir.path() / "missing", dir.path() / "b"};
  EXPECT_TRUE(path_under_any(dir.path() / "b" / "in" / "f.png", roots));
  EXPECT_TRUE(path_under_any(dir.path() / "b", roots));
  EXPECT_TRUE(path_under_any(dir.path() / "bc" / ".." / "b" / "in", roots));
  EXPECT_FALSE(path_under_any(dir.path() / "bc" / "f.png", roots));
  EXPECT_FALSE(path_under_any(dir.path() / "b" / "link.png", roots));  // links are followed
  EXPECT_FALSE(path_under_any(dir.path() / "b" / "none.png", roots));
}

}  // namespace vantrel
