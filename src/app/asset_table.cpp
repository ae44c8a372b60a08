#include "app/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vantrel {
namespace {

template <class T, class Key>
const T* find_sorted(std::span<const T> items, std::string_view key, Key key_of) {
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [&](const T& item, std::string_view k) { return key_of(item) < k; });
  if (it == items.end() || key_of(*it) != key) return nullptr;
  return &*it;
}

std::optional<std::vector<unsigned char>> decompress(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<unsigned char> out(std::max<size_t>(stored.size(), 64));
  size_t available_in = stored.size();
  const uint8_t* next_in = stored.data();
  size_t written = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    size_t available_out = out.size() - written;
    uint8_t* next_out = out.data() + written;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early, fails or has bytes after its end is broken.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<std::vector<unsigned char>> get_asset(const AssetTable& table, std::string_view path) {
  const StoredAsset* entry =
      find_sorted(table.entries, path, [](const StoredAsset& a) { return a.path; });
  if (!entry) return std::nullopt;
  return decompress(entry->bytes);
}

std::span<const StoredAsset> list_assets(const AssetTable& table) { return table.entries; }

std::vector<std::string> page_script_hashes(const AssetTable& table, std::string_view page) {
  std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
  if (const PageScriptHashes* entry =
          find_sorted(table.page_hashes, page, [](const PageScriptHashes& p) { return p.page; })) {
    out.insert(out.end(), entry->hashes.begin(), entry->hashes.end());
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".woff2", "font/woff2"},
      {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (const auto& [suffix, type] : types) {
    if (ends_with(path, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string compose_policy(const std::string& policy, const std::vector<std::string>& script_hashes) {
  std::vector<std::string> directives;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    if (std::string d = trim(std::string_view(policy).substr(start, end - start)); !d.empty())
      directives.push_back(std::move(d));
    start = end + 1;
  }
  auto script_src = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
    return d == "script-src" || d.rfind("script-src ", 0) == 0;
  });
  if (script_src == directives.end()) {
    directives.push_back("script-src");
    script_src = directives.end() - 1;
  }
  auto has_source = [&](const std::string& source) {
    const std::string padded = *script_src + " ";
    return padded.find(" " + source + " ") != std::string::npos;
  };
  if (!has_source("'self'")) *script_src += " 'self'";
  for (const std::string& hash : script_hashes) {
    if (!has_source(hash)) *script_src += " " + hash;
  }
  std::string out;
  for (const std::string& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, const std::string& policy, std::string_view url_path) {
  const std::string path(url_path);
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    std::optional<std::vector<unsigned char>> body = get_asset(table, candidate);
    if (!body) continue;
    ServedAsset served{candidate, std::move(*body), content_type_for(candidate), std::nullopt};
    if (served.content_type == "text/html" && !policy.empty())
      served.policy = compose_policy(policy, page_script_hashes(table, candidate));
    return served;
  }
  return std::nullopt;
}

}  // namespace vantrel
