// The packed web interface as the application's origin answers it: the
// fallbacks to the page, content types, the policy header on HTML only, the
// script hashes that header carries, and broken streams.
#include <brotli/encode.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/asset_table.h"
#include "support/placeholder_assets.h"

namespace vantrel {
namespace {

std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string sha256_source(const std::string& s) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

constexpr const char* kPolicy = "default-src 'self'; img-src 'self' data:";

TEST(PackedAssets, EveryPathThatNamesNoFileAnswersWithThePageAndItsPolicy) {
  const AssetTable& table = placeholder_assets();
  const std::string page = text(*get_asset(table, "/index.html"));
  for (const char* path : {"/", "/index.html", "/settings", "/index", "/assets/missing.js"}) {
    SCOPED_TRACE(path);
    auto served = serve_asset(table, kPolicy, path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_EQ(text(served->body), page);
    EXPECT_EQ(served->content_type, "text/html");
    ASSERT_TRUE(served->policy);
    EXPECT_EQ(served->policy->rfind(std::string(kPolicy) + "; script-src 'self' '", 0), 0u) << *served->policy;
  }
}

TEST(PackedAssets, ScriptsComeWithoutPolicyAndMatchTheHashesThePageIsServedWith) {
  const AssetTable& table = placeholder_assets();
  ASSERT_GE(sodium_init(), 0);
  auto script = serve_asset(table, kPolicy, "/assets/placeholder.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->policy);

  const std::vector<std::string> hashes = page_script_hashes(table, "/index.html");
  ASSERT_EQ(hashes.size(), 2u);  // the script file, then the page's inline script
  EXPECT_EQ(hashes[0], sha256_source(text(script->body)));
  const std::string page = text(*get_asset(table, "/index.html"));
  const size_t begin = page.find("<script>") + 8;
  EXPECT_EQ(hashes[1], sha256_source(page.substr(begin, page.find("</script>", begin) - begin)));
  EXPECT_EQ(hashes[1].size(), 53u);
  // A page without inline scripts gets the file hashes alone.
  EXPECT_EQ(page_script_hashes(table, "/other.html"), std::vector<std::string>{hashes[0]});
  const std::string header = *serve_asset(table, kPolicy, "/")->policy;
  for (const std::string& h : hashes) EXPECT_NE(header.find(h), std::string::npos) << h;
}

TEST(AssetTable, StoredStreamsDecodeByteForByteAndBrokenOnesCountAsMissing) {
  // Bytes that don't compress, like a font or a PNG.
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7919 + i / 3) & 0xff);
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(binary.size()));
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, binary.size(),
                                    reinterpret_cast<const uint8_t*>(binary.data()), &size, packed.data()));
  packed.resize(size);
  std::vector<unsigned char> truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  std::vector<unsigned char> trailing = packed;
  trailing.push_back(0);
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  const StoredAsset entries[] = {
      {"/assets/font.woff2", packed}, {"/assets/garbage.png", garbage}, {"/assets/trailing.js", trailing},
      {"/assets/truncated.css", truncated}};
  const AssetTable table{entries, {}, {}};

  EXPECT_EQ(text(*get_asset(table, "/assets/font.woff2")), binary);
  for (const char* broken : {"/assets/garbage.png", "/assets/trailing.js", "/assets/truncated.css", "/nothing"}) {
    EXPECT_FALSE(get_asset(table, broken)) << broken;
  }
  // Without a page, a missing file leaves the request unanswered.
  EXPECT_FALSE(serve_asset(table, kPolicy, "/settings"));
  EXPECT_EQ(list_assets(table).size(), 4u);
}

TEST(AssetTable, ContentTypesByName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},          {"/assets/App-1.js", "text/javascript"},
      {"/assets/Mini-2.css", "text/css"},    {"/assets/mark.svg", "image/svg+xml"},
      {"/assets/icon.png", "image/png"},     {"/assets/inter.woff2", "font/woff2"},
      {"/assets/blob", "application/octet-stream"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(Policy, ScriptSourceIsMadeOrExtendedOnceAndTheOtherDirectivesStay) {
  const std::vector<std::string> hashes = {"'sha256-a'", "'sha256-b'"};
  const std::pair<const char*, const char*> cases[] = {
      {"default-src 'self'; img-src data:", "default-src 'self'; img-src data:; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"script-src 'self' 'sha256-a'; default-src 'none'",
       "script-src 'self' 'sha256-a' 'sha256-b'; default-src 'none'"},
      {"script-src https://cdn.example", "script-src https://cdn.example 'self' 'sha256-a' 'sha256-b'"},
      {"script-src-elem 'none'", "script-src-elem 'none'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"", "script-src 'self' 'sha256-a' 'sha256-b'"},
  };
  for (const auto& [policy, composed] : cases) EXPECT_EQ(compose_policy(policy, hashes), composed) << policy;
}

}  // namespace
}  // namespace vantrel
