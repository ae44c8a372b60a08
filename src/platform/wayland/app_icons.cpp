#include "platform/wayland/app_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "core/ascii.h"
#include "core/encoding/png_data_url.h"
#include "core/file_read.h"

namespace vantrel::platform::wayland {
namespace {

namespace fs = std::filesystem;

constexpr size_t kEntryMaxBytes = 256 * 1024;
constexpr size_t kIconMaxBytes = 4 * 1024 * 1024;
constexpr int kLargestWanted = 256;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<fs::path> split_paths(const std::string& list) {
  std::vector<fs::path> out;
  size_t from = 0;
  while (from <= list.size()) {
    const size_t colon = std::min(list.find(':', from), list.size());
    // Relative entries are not allowed in these lists.
    if (colon > from && list[from] == '/') out.emplace_back(list.substr(from, colon - from));
    from = colon + 1;
  }
  return out;
}

std::optional<fs::path> home() {
  const std::string h = env("HOME");
  if (h.empty() || h[0] != '/') return std::nullopt;
  return fs::path(h);
}

// XDG_DATA_HOME, then XDG_DATA_DIRS (with their defaults).
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const std::string data_home = env("XDG_DATA_HOME");
  if (!data_home.empty() && data_home[0] == '/') {
    out.emplace_back(data_home);
  } else if (const auto h = home()) {
    out.push_back(*h / ".local/share");
  }
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (auto& d : split_paths(dirs)) out.push_back(std::move(d));
  return out;
}

fs::path config_home() {
  const std::string c = env("XDG_CONFIG_HOME");
  if (!c.empty() && c[0] == '/') return c;
  const auto h = home();
  return h ? *h / ".config" : fs::path();
}

std::string trim(std::string_view s) {
  while (!s.empty() && ascii_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The keys of one group of an INI-like file (desktop entries, index.theme,
// kdeglobals); localised keys ("Name[de]") are left out.
using Group = std::map<std::string, std::string>;
std::map<std::string, Group> read_groups(const fs::path& file) {
  std::map<std::string, Group> out;
  const auto text = read_whole_file(file, kEntryMaxBytes);
  if (!text) return out;
  Group* group = nullptr;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string line = trim(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = &out[line.substr(1, line.size() - 2)];
      continue;
    }
    const size_t eq = line.find('=');
    if (!group || eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    if (key.find('[') != std::string::npos) continue;
    group->emplace(std::move(key), trim(std::string_view(line).substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> value_of(const std::map<std::string, Group>& groups, const std::string& group,
                                    const std::string& key) {
  const auto g = groups.find(group);
  if (g == groups.end()) return std::nullopt;
  const auto k = g->second.find(key);
  if (k == g->second.end()) return std::nullopt;
  return k->second;
}

std::optional<std::string> icon_of_entry(const fs::path& file) {
  auto icon = value_of(read_groups(file), "Desktop Entry", "Icon");
  if (!icon || icon->empty()) return std::nullopt;
  return icon;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A plain file name: no folder part, nothing that climbs out.
bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    std::string one = trim(list.substr(0, comma));
    if (!one.empty()) out.push_back(std::move(one));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return out;
}

// The icon theme the user chose: KDE's setting, else GTK's; none for the
// default (hicolor alone).
std::optional<std::string> user_theme() {
  const fs::path config = config_home();
  if (config.empty()) return std::nullopt;
  if (auto t = value_of(read_groups(config / "kdeglobals"), "Icons", "Theme"); t && plain_name(*t)) return t;
  if (auto t = value_of(read_groups(config / "gtk-3.0/settings.ini"), "Settings", "gtk-icon-theme-name");
      t && plain_name(*t))
    return t;
  return std::nullopt;
}

std::vector<fs::path> icon_bases() {
  std::vector<fs::path> out;
  if (const auto h = home()) out.push_back(*h / ".icons");
  for (const auto& d : data_dirs()) out.push_back(d / "icons");
  return out;
}

// The pixel size of each folder of a theme, from its index.theme, or, for a
// theme without one, from the folder names of hicolor's layout
// ("48x48/apps", "48x48@2/apps").
std::vector<std::pair<std::string, int>> theme_folders(const std::vector<fs::path>& bases, const std::string& theme,
                                                       std::vector<std::string>& inherits) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& base : bases) {
    const fs::path index = base / theme / "index.theme";
    if (!is_file(index)) continue;
    const auto groups = read_groups(index);
    std::vector<std::string> dirs = split_list(value_of(groups, "Icon Theme", "Directories").value_or(""));
    for (auto& d : split_list(value_of(groups, "Icon Theme", "ScaledDirectories").value_or(""))) dirs.push_back(d);
    for (const auto& dir : dirs) {
      const int size = std::atoi(value_of(groups, dir, "Size").value_or("0").c_str());
      const int scale = std::max(1, std::atoi(value_of(groups, dir, "Scale").value_or("1").c_str()));
      if (size > 0 && dir.find("..") == std::string::npos) out.emplace_back(dir, size * scale);
    }
    inherits = split_list(value_of(groups, "Icon Theme", "Inherits").value_or(""));
    return out;
  }
  std::set<std::string> seen;
  for (const auto& base : bases) {
    std::error_code ec;
    for (fs::directory_iterator it(base / theme, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const size_t x = name.find('x');
      const int side = std::atoi(name.c_str());
      if (side <= 0 || x == std::string::npos || !seen.insert(name).second) continue;
      const size_t at = name.find('@');
      const int scale = at == std::string::npos ? 1 : std::max(1, std::atoi(name.c_str() + at + 1));
      out.emplace_back(name + "/apps", side * scale);
    }
  }
  return out;
}

// The best of a theme's PNG files of that name, else its scalable picture
// (SVG), or none.
std::optional<fs::path> in_theme(const std::vector<fs::path>& bases, const std::string& theme, const std::string& name,
                                 std::vector<std::string>& inherits) {
  std::optional<fs::path> best, svg;
  int best_size = 0;
  for (const auto& [dir, size] : theme_folders(bases, theme, inherits)) {
    const bool better = !best || (size <= kLargestWanted ? (best_size > kLargestWanted || size > best_size)
                                                          : (best_size > kLargestWanted && size < best_size));
    for (const auto& base : bases) {
      if (better && is_file(base / theme / dir / (name + ".png"))) {
        best = base / theme / dir / (name + ".png");
        best_size = size;
        break;
      }
      if (!svg && is_file(base / theme / dir / (name + ".svg"))) svg = base / theme / dir / (name + ".svg");
    }
  }
  return best ? best : svg;
}

// A scalable icon drawn at the largest size the X11 icon is taken at (its
// longer side), as a PNG file. The loader is named: gdk-pixbuf's own guess
// of the format needs the MIME database of the data folders.
std::optional<std::string> drawn_png(const fs::path& svg) {
  const auto text = read_whole_file(svg, kIconMaxBytes);
  if (!text) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return std::nullopt;
  const auto fit = +[](GdkPixbufLoader* l, gint width, gint height, gpointer) {
    if (width <= 0 || height <= 0) return;
    const double scale = double{kLargestWanted} / std::max(width, height);
    gdk_pixbuf_loader_set_size(l, std::max(1, static_cast<int>(width * scale + 0.5)),
                               std::max(1, static_cast<int>(height * scale + 0.5)));
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(fit), nullptr);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(text->data()), text->size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<std::string> png;
  gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    png = std::string(buffer, size);
    g_free(buffer);
  }
  g_object_unref(loader);
  return png;
}

}  // namespace

std::optional<std::string> desktop_entry_icon(std::string_view app_id) {
  std::string id(app_id);
  if (id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0) id.resize(id.size() - 8);
  if (!plain_name(id)) return std::nullopt;
  const std::vector<fs::path> folders = [] {
    std::vector<fs::path> f;
    for (const auto& d : data_dirs()) f.push_back(d / "applications");
    return f;
  }();
  // By name: the first folder that has the entry decides, as for launchers.
  std::vector<std::string> names{id + ".desktop"};
  if (ascii_lower(id) != id) names.push_back(ascii_lower(id) + ".desktop");
  for (const auto& name : names) {
    for (const auto& folder : folders) {
      if (is_file(folder / name)) return icon_of_entry(folder / name);
    }
  }
  // By the window class the entry says its windows have.
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop") entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      const auto groups = read_groups(entry);
      if (value_of(groups, "Desktop Entry", "StartupWMClass") != id) continue;
      if (auto icon = value_of(groups, "Desktop Entry", "Icon"); icon && !icon->empty()) return icon;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> icon_theme_file(std::string_view icon) {
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') {
    if (is_file(fs::path(icon))) return fs::path(icon);  // a PNG or an SVG file
    return std::nullopt;
  }
  std::string name(icon);
  // Some entries give the file's name rather than the icon's.
  for (const char* ext : {".png", ".svg", ".xpm"}) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0) name.resize(name.size() - 4);
  }
  if (!plain_name(name)) return std::nullopt;
  const std::vector<fs::path> bases = icon_bases();
  std::vector<std::string> themes;
  if (auto t = user_theme()) themes.push_back(*t);
  std::set<std::string> tried;
  for (size_t i = 0; i < themes.size() && tried.size() < 16; ++i) {
    if (!tried.insert(themes[i]).second || themes[i] == "hicolor") continue;
    std::vector<std::string> inherits;
    if (auto file = in_theme(bases, themes[i], name, inherits)) return file;
    for (auto& parent : inherits) {
      if (plain_name(parent)) themes.push_back(std::move(parent));
    }
  }
  std::vector<std::string> unused;
  if (auto file = in_theme(bases, "hicolor", name, unused)) return file;
  // The pixmaps folder has no sizes.
  for (const fs::path pixmaps : {"/usr/share/pixmaps", "/usr/local/share/pixmaps"}) {
    if (is_file(pixmaps / (name + ".png"))) return pixmaps / (name + ".png");
  }
  return std::nullopt;
}

std::optional<std::string> app_id_icon(std::string_view app_id) {
  const auto icon = desktop_entry_icon(app_id);
  if (!icon) return std::nullopt;
  const auto file = icon_theme_file(*icon);
  if (!file) return std::nullopt;
  if (file->extension() == ".svg") {
    const auto png = drawn_png(*file);
    return png ? png_data_url(*png) : std::nullopt;
  }
  const auto bytes = read_whole_file(*file, kIconMaxBytes);
  if (!bytes) return std::nullopt;
  return png_data_url(*bytes);
}

}  // namespace vantrel::platform::wayland
