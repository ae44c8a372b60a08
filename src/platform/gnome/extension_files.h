// The GNOME Shell extension's files, embedded at build time from
// dist/gnome-shell-extension.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::platform::gnome {

// (file name, contents) of every file of the extension's folder.
const std::vector<std::pair<std::string_view, std::string_view>>& extension_files();

}  // namespace vantrel::platform::gnome
