#include "capture/app_context.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/encoding/base64.h"
#include "core/encoding/hex.h"
#include "core/encoding/png_data_url.h"
#include "core/encoding/siphash.h"
#include "core/file_read.h"
#include "core/utf8.h"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

enum class AppKind { browser, editor, terminal };

// How a pattern meets a lower-cased application name: anywhere in it, or as
// the whole name (short X11 class names that are also everyday words).
enum class AppMatch { part, whole };

struct AppNamePattern {
  std::string_view text;  // lower case
  AppKind kind;
  AppMatch match = AppMatch::part;
};

// The application names of browsers, editors and terminals: the macOS names
// and, for X11, the WM_CLASS class names of the same and of the platform's
// common programs.
constexpr AppNamePattern kAppNames[] = {
    {"chrome", AppKind::browser},
    {"safari", AppKind::browser},
    {"arc", AppKind::browser},
    {"firefox", AppKind::browser},
    {"edge", AppKind::browser},
    {"brave", AppKind::browser},
    {"vivaldi", AppKind::browser},
    {"chromium", AppKind::browser},
    {"librewolf", AppKind::browser},
    {"epiphany", AppKind::browser},
    {"falkon", AppKind::browser},
    {"qutebrowser", AppKind::browser},
    {"opera", AppKind::browser, AppMatch::whole},

    {"code", AppKind::editor},
    {"codium", AppKind::editor},
    {"cursor", AppKind::editor},
    {"windsurf", AppKind::editor},
    {"zed", AppKind::editor},
    {"sublime", AppKind::editor},
    {"intellij", AppKind::editor},
    {"idea", AppKind::editor},
    {"pycharm", AppKind::editor},
    {"webstorm", AppKind::editor},
    {"phpstorm", AppKind::editor},
    {"goland", AppKind::editor},
    {"clion", AppKind::editor},
    {"rider", AppKind::editor},
    {"rubymine", AppKind::editor},
    {"android studio", AppKind::editor},
    {"xcode", AppKind::editor},

    {"termius", AppKind::terminal},
    {"desktop ssh client", AppKind::terminal},
    {"terminal", AppKind::terminal},
    {"cmd", AppKind::terminal},
    {"powershell", AppKind::terminal},
    {"conhost", AppKind::terminal},
    {"alacritty", AppKind::terminal},
    {"wezterm", AppKind::terminal},
    {"kitty", AppKind::terminal},
    {"iterm", AppKind::terminal},
    {"putty", AppKind::terminal},
    {"hyper", AppKind::terminal},
    {"warp", AppKind::terminal},
    {"mobaxterm", AppKind::terminal},
    {"tabby", AppKind::terminal},
    {"ghostty", AppKind::terminal},
    {"xterm", AppKind::terminal},
    {"konsole", AppKind::terminal},
    {"tilix", AppKind::terminal},
    {"terminator", AppKind::terminal},
    {"terminology", AppKind::terminal},
    {"rxvt", AppKind::terminal},
    {"org.gnome.console", AppKind::terminal},
    {"foot", AppKind::terminal, AppMatch::whole},
    {"footclient", AppKind::terminal, AppMatch::whole},
    {"kgx", AppKind::terminal, AppMatch::whole},
};
constexpr std::string_view kWorkingMarker = "to interrupt";
constexpr std::array<std::string_view, 8> kWaitingMarkers = {
    "claude code",  "claude-code", "bypassing permissions", "shell command", "for shortcuts",
    "auto-accept", "shift+tab to cycle", "ctrl+r to expand"};

// Larger files are not what their names say they are.
constexpr size_t kDesktopEntryMaxBytes = 1048576;
constexpr size_t kIconFileMaxBytes = 4194304;

// Lower case as far as the lists above can tell: every list entry is ASCII,
// and the only characters outside ASCII whose lower case is (or starts with)
// an ASCII letter are the Kelvin sign (k) and the dotted capital I (i and a
// combining dot). Other characters can't take part in a match either way.
std::string lower_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC4 && text.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

template <size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view entry) { return lowered.find(entry) != std::string_view::npos; });
}

bool is_app_of_kind(std::string_view app_name, AppKind kind) {
  const std::string lowered = lower_for_match(app_name);
  return std::any_of(std::begin(kAppNames), std::end(kAppNames), [&](const AppNamePattern& p) {
    if (p.kind != kind) return false;
    return p.match == AppMatch::whole ? lowered == p.text : lowered.find(p.text) != std::string::npos;
  });
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view after_last_slash(std::string_view text) {
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Lines as split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// A manifest as text: none when missing, unreadable, too large or not UTF-8.
std::optional<std::string> read_manifest(const fs::path& path) {
  auto text = read_whole_file(path, kManifestMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The path's components without empty and "." ones, as a path.
fs::path plain_components(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

std::optional<std::string> package_json_name(const fs::path& root) {
  const auto text = read_manifest(root / "package.json");
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("name");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return std::string(after_last_slash(it->get_ref<const std::string&>()));
}

std::optional<std::string> go_mod_name(const fs::path& root) {
  const auto text = read_manifest(root / "go.mod");
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines(*text)) {
    const size_t first = line.find_first_not_of(" \t\v\f\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (!starts_with(line, "module ")) continue;
    const std::string rest = trim_unicode_ws(line.substr(7));
    return std::string(after_last_slash(rest));
  }
  return std::nullopt;
}

std::optional<std::string> toml_name(const fs::path& path) {
  const auto text = read_manifest(path);
  if (!text) return std::nullopt;
  return manifest_project_name(*text);
}

std::optional<std::string> project_hint_for_folder(const std::string& working_folder) {
  const fs::path start = plain_components(fs::path(working_folder));
  std::optional<fs::path> root;
  fs::path dir = start;
  for (int tested = 0; tested < 12; ++tested) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) {
      root = dir;
      break;
    }
    const fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  const fs::path base = root ? *root : start;

  auto non_empty = [](std::optional<std::string> name) -> std::optional<std::string> {
    if (name && !name->empty()) return name;
    return std::nullopt;
  };
  if (auto name = non_empty(package_json_name(base))) return name;
  if (auto name = non_empty(toml_name(base / "Cargo.toml"))) return name;
  if (auto name = non_empty(go_mod_name(base))) return name;
  if (auto name = non_empty(toml_name(base / "pyproject.toml"))) return name;
  if (!root) return std::nullopt;
  if (const auto home = home_dir(); home && plain_components(*home) == *root) return std::nullopt;
  return non_empty(make_valid_utf8(root->filename().string()));
}

// A data URL of some image format turned into a PNG data URL.
std::optional<std::string> icon_as_png_url(const std::string& text, platform::ImageCodec& codec) {
  if (starts_with(text, kPngDataUrlPrefix) && text.size() > kPngDataUrlPrefix.size()) return text;
  const size_t at = text.find("base64,");
  if (at == std::string::npos) return std::nullopt;
  const auto bytes = decode_base64(trim_unicode_ws(std::string_view(text).substr(at + 7)));
  if (!bytes) return std::nullopt;
  const auto image = codec.decode_image(*bytes);
  if (!image) return std::nullopt;
  const auto png = codec.encode_png(*image);
  if (!png) return std::nullopt;
  return png_data_url(*png);
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string normalize_app_name(std::string_view name) {
  std::string t = trim_unicode_ws(name);
  if (t.empty()) return t;
  std::string_view base = t;
  if (t.size() > 5 && ascii_iequal(base.substr(t.size() - 5), ".root")) base.remove_suffix(5);
  if (ascii_iequal(base, "whatsapp")) return "WhatsApp";
  return t;
}

bool is_browser(std::string_view app_name) { return is_app_of_kind(app_name, AppKind::browser); }
bool is_editor(std::string_view app_name) { return is_app_of_kind(app_name, AppKind::editor); }
bool is_terminal(std::string_view app_name) { return is_app_of_kind(app_name, AppKind::terminal); }

std::optional<std::string> editor_project_hint(std::string_view app_name, int32_t pid, int64_t now_ns,
                                               ProjectCache& cache, platform::ProcessFolders& folders) {
  if (!is_editor(app_name)) return std::nullopt;
  if (cache.last && cache.last->pid == pid && (now_ns - cache.last->at_ns) / kNsPerSec <= 59)
    return cache.last->hint;
  std::optional<std::string> hint;
  if (const auto folder = folders.working_folder(pid); folder && !folder->empty())
    hint = project_hint_for_folder(*folder);
  cache.last = ProjectLookup{pid, now_ns, hint};
  return hint;
}

std::optional<std::string> manifest_project_name(std::string_view toml) {
  bool wanted = false;
  for (std::string_view raw : split_lines(toml)) {
    const std::string line = trim_unicode_ws(raw);
    if (line.empty()) continue;
    if (line[0] == '[') {
      wanted = line == "[package]" || line == "[project]";
      continue;
    }
    if (!wanted || line.size() <= 3 || !starts_with(line, "name")) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim_unicode_ws(std::string_view(line).substr(eq + 1));
    const size_t first = value.find_first_not_of("\"'");
    if (first == std::string::npos) continue;
    const size_t last = value.find_last_not_of("\"'");
    value = value.substr(first, last - first + 1);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<SessionObservation> terminal_observation(std::string_view app_name,
                                                       const std::optional<std::string>& title,
                                                       std::string_view text) {
  if (!is_terminal(app_name)) return std::nullopt;
  const std::string lowered = lower_for_match(text);
  SessionState state;
  if (lowered.find(kWorkingMarker) != std::string::npos) {
    state = SessionState::Working;
  } else if (contains_any(lowered, kWaitingMarkers)) {
    state = SessionState::Running;
  } else {
    return std::nullopt;
  }
  std::string keyed(app_name);
  keyed.push_back('\xFF');
  SessionObservation obs;
  obs.tool = "claude-code";
  obs.external_id = "screen-" + hex_lower(siphash(keyed, 0, 0, 1, 3));
  obs.title = title;
  obs.source = "screen";
  obs.working = state == SessionState::Working;
  obs.state = state;
  return obs;
}

IconSearchFolders system_icon_folders(const std::optional<fs::path>& home) {
  IconSearchFolders f;
  f.applications = {"/usr/share/applications", "/usr/local/share/applications",
                    "/var/lib/snapd/desktop/applications", "/var/lib/flatpak/exports/share/applications"};
  f.themes = {"/usr/share/icons/hicolor", "/usr/local/share/icons/hicolor",
              "/var/lib/flatpak/exports/share/icons/hicolor"};
  f.pixmaps = {"/usr/share/pixmaps", "/usr/local/share/pixmaps"};
  if (home) {
    f.applications.push_back(*home / ".local/share/applications");
    f.applications.push_back(*home / ".local/share/flatpak/exports/share/applications");
    f.themes.push_back(*home / ".local/share/icons/hicolor");
    f.themes.push_back(*home / ".local/share/flatpak/exports/share/icons/hicolor");
  }
  return f;
}

std::optional<std::string> find_icon_file(std::string_view word, const IconSearchFolders& folders) {
  std::vector<std::string> candidates;
  for (const auto& dir : folders.applications) {
    for (const auto& entry : sorted_entries(dir)) {
      if (entry.extension() != ".desktop") continue;
      const auto text = read_whole_file(entry, kDesktopEntryMaxBytes);
      if (!text || !is_valid_utf8(*text)) continue;
      const auto lines = split_lines(*text);
      const bool names_it = std::any_of(lines.begin(), lines.end(), [&](std::string_view raw) {
        const std::string line = ascii_lower(trim_unicode_ws(raw));
        return line.size() >= 5 &&
               (starts_with(line, "name=") || starts_with(line, "startupwmclass=") || starts_with(line, "exec=")) &&
               line.find(word) != std::string::npos;
      });
      if (!names_it) continue;
      for (std::string_view raw : lines) {
        const std::string line = trim_unicode_ws(raw);
        if (!starts_with(line, "Icon=")) continue;
        std::string icon = trim_unicode_ws(std::string_view(line).substr(5));
        if (!icon.empty()) candidates.push_back(std::move(icon));
        break;
      }
    }
  }
  candidates.emplace_back(word);

  std::vector<fs::path> roots = folders.themes;
  roots.insert(roots.end(), folders.pixmaps.begin(), folders.pixmaps.end());
  static constexpr std::array<const char*, 5> kSizes = {"256x256", "128x128", "64x64", "48x48", "32x32"};

  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::optional<fs::path> file;
    if (candidate[0] == '/') {
      file = fs::path(candidate);
    } else if (candidate.find_first_of("/\\") != std::string::npos || candidate.find("..") != std::string::npos) {
      continue;
    } else {
      const std::string name = candidate + ".png";
      for (const auto& theme : folders.themes) {
        for (const char* size : kSizes) {
          if (is_regular(theme / size / "apps" / name)) {
            file = theme / size / "apps" / name;
            break;
          }
        }
        if (file) break;
      }
      for (size_t i = 0; !file && i < folders.pixmaps.size(); ++i)
        if (is_regular(folders.pixmaps[i] / name)) file = folders.pixmaps[i] / name;
    }
    if (!file || !path_under_any(*file, roots)) continue;
    const auto bytes = read_whole_file(*file, kIconFileMaxBytes);
    if (!bytes) continue;
    if (auto url = png_data_url(*bytes)) return url;
  }
  return std::nullopt;
}

void collect_app_icon(SeenApps& seen, SharedAppIcons& icons, const platform::FrontWindow& window,
                      platform::WindowQuery& query, platform::ImageCodec& codec, const IconSearchFolders& folders) {
  const std::string key = normalize_app_name(window.app_name);
  if (key.empty()) return;
  std::optional<std::string> url;
  if (key == "WhatsApp") {
    url = find_icon_file("whatsapp", folders);
  } else if (const auto text = query.window_icon(window)) {
    url = icon_as_png_url(*text, codec);
  }
  if (!url) return;
  auto locked = icons.lock();
  if (locked->size() >= kAppIconsCap) {
    locked->clear();
    seen.clear();
  }
  (*locked)[key] = std::move(*url);
}

void collect_app_icon(SeenApps& seen, SharedAppIcons& icons, const platform::FrontWindow& window,
                      platform::WindowQuery& query, platform::ImageCodec& codec) {
  const std::string key = normalize_app_name(window.app_name);
  // The folders matter only to the one application found by file.
  const IconSearchFolders folders = key == "WhatsApp" ? system_icon_folders(home_dir()) : IconSearchFolders{};
  collect_app_icon(seen, icons, window, query, codec, folders);
}

bool path_under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;
    auto p = real.begin();
    bool inside = true;
    for (const auto& part : real_root) {
      if (part.empty()) continue;
      if (p == real.end() || *p != part) {
        inside = false;
        break;
      }
      ++p;
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace vantrel
