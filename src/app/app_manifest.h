// The desktop program's application record: who it is, the one window made
// at start-up, the policy of its pages, its update settings, its default
// icon, what its pages may call and the packed web interface. Fixed at build
// time; built once by start-up and read-only afterwards.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/asset_table.h"
#include "app/permissions.h"
#include "app/window_spec.h"

namespace vantrel {

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the update manifest URL
  std::string public_key;              // minisign public key (base64 of the key file); empty: none
  std::string windows_install_mode;
};

inline constexpr int kIconSide = 32;
// 32 x 32 pixels, 8-bit RGBA, rows from the top.
using DefaultIcon = std::array<unsigned char, kIconSide * kIconSide * 4>;

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::string distribution_folder;
  std::vector<std::string> bundle_icons;
  std::vector<WindowSpec> windows;
  std::string content_security_policy;
  UpdaterSettings updater;
  DefaultIcon default_icon{};
  PermissionSet permissions;
  const AssetTable* assets = nullptr;
};

// The four directives every page runs under before the script hashes are
// added. Pages reach the program only through the page bridge, so they may
// connect nowhere.
std::string app_content_security_policy();

// The floating widget's window, made hidden at start-up.
WindowSpec mini_window_spec();

// Builds the record from the build's constants. Builds without a
// development server: pages always come from the asset table.
AppManifest build_app_context();

}  // namespace vantrel
