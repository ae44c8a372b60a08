// The GNOME Shell extension's files, embedded at build time from
// dist/gnome-shell-extension in both of its forms.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::platform::gnome {

// GNOME Shell 43 and 44 load only the legacy module form (imports.*), 45 and
// later only the ES-module form; one folder holds one of them.
enum class ExtensionForm { legacy, modules };

// The extension's version, as its metadata.json and its Version property tell it.
extern const unsigned kExtensionVersion;

// (file name, contents) of every file of the extension's folder in `form`.
const std::vector<std::pair<std::string_view, std::string_view>>& extension_files(ExtensionForm form);

// How the set-up moves the user's copy into place: a swap of two folders
// (renameat2's RENAME_EXCHANGE) and a plain rename, each answering 0 or -1
// with errno. Tests put in ones that fail as some file systems do.
struct FolderMoves {
  int (*exchange)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
};
extern FolderMoves folder_moves;

}  // namespace vantrel::platform::gnome
