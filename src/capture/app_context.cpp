#include "capture/app_context.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/data_dir.h"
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

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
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

std::string hex_lower(uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(digits[value & 0xF]);
    value >>= 4;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A data URL of some image format turned into a PNG data URL.
std::optional<std::string> icon_as_png_url(const std::string& text, platform::ImageCodec& codec) {
  if (starts_with(text, kPngDataPrefix) && text.size() > kPngDataPrefix.size()) return text;
  const size_t at = text.find("base64,");
  if (at == std::string::npos) return std::nullopt;
  const auto bytes = base64_decode(trim_unicode_ws(std::string_view(text).substr(at + 7)));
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
  if (t.size() > 5 && iequals_ascii(base.substr(t.size() - 5), ".root")) base.remove_suffix(5);
  if (iequals_ascii(base, "whatsapp")) return "WhatsApp";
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

uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c, int d) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto word = [&](size_t at, size_t count) {
    uint64_t m = 0;
    for (size_t i = 0; i < count; ++i) m |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return m;
  };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  };
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t at = 0; at < whole; at += 8) compress(word(at, 8));
  compress(word(whole, bytes.size() - whole) | (uint64_t{bytes.size() & 0xFF} << 56));
  v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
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
      const auto text = read_whole_file(entry);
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
    const auto bytes = read_whole_file(*file);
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

std::optional<std::string> png_data_url(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "\x89PNG") return std::nullopt;
  return std::string(kPngDataPrefix) + base64_encode(bytes);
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

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16 & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace vantrel
