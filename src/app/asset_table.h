// The web interface's files, packed into the program at build time: each a
// raw brotli stream, with the SHA-256 hashes of the scripts the policy lets
// run. Served from memory on the application's own origin.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// One stored file: its URL path ("/index.html", "/assets/...") and its
// compressed bytes in the program's read-only data.
struct StoredAsset {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

// "'sha256-{base64}'", ready to stand in a policy directive.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const StoredAsset> entries;           // sorted by path
  std::span<const std::string_view> script_hashes;  // one per script file
  std::span<const PageScriptHashes> page_hashes;  // inline scripts, by page; sorted by page
};

// The table the build packed from the web interface's output folder.
const AssetTable& packed_assets();

// The plain bytes of `path`, decompressed anew on every call; none when the
// table has no such file or its stream does not decode.
std::optional<std::vector<unsigned char>> get_asset(const AssetTable& table, std::string_view path);
std::span<const StoredAsset> list_assets(const AssetTable& table);
// The global script hashes, then those of `page`'s inline scripts.
std::vector<std::string> page_script_hashes(const AssetTable& table, std::string_view page);

// The content type a file is served with, by its name.
std::string content_type_for(std::string_view path);

// `policy` with a "script-src" directive (made when missing) holding 'self'
// and every hash in `script_hashes`; the other directives unchanged.
std::string compose_policy(const std::string& policy, const std::vector<std::string>& script_hashes);

// What the application's origin answers for a URL path.
struct ServedAsset {
  std::string path;  // the table path that answered
  std::vector<unsigned char> body;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, on HTML pages
};

// Looks up `url_path`, then "{}.html", "{}/index.html" and "/index.html"; an
// HTML answer carries `policy` composed with its script hashes (no header
// when `policy` is empty). None only when not even the page is there.
std::optional<ServedAsset> serve_asset(const AssetTable& table, const std::string& policy, std::string_view url_path);

}  // namespace vantrel
