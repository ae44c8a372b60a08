// Build-time packer of the web interface: turns a folder into a C++ source
// holding every file as a raw brotli stream (22-bit window), the SHA-256
// hashes of the script files and of each page's inline scripts, and the
// table that names them.
//
// usage: vantrel_asset_packer <input folder> <output .cpp> [--check-shape]
// --check-shape insists on the delivered web interface's shape: 14 files,
// "/index.html" and the rest under "/assets/", 4 scripts, one inline script.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string path;
  std::string compressed;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The text of every "<script>" element without attributes: from after
// "<script>" to before "</script>".
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<script>", close = "</script>";
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    const size_t begin = at + open.size();
    const size_t end = html.find(close, begin);
    if (end == std::string::npos) break;
    out.push_back(html.substr(begin, end - begin));
    at = end + close.size();
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  // The table's accessor is packed_assets() in the program; the tests pack a
  // page of their own under another name beside it.
  bool check_shape = false;
  std::string function = "packed_assets";
  bool usage_ok = argc >= 3;
  for (int i = 3; i < argc && usage_ok; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check-shape")
      check_shape = true;
    else if (arg.rfind("--function=", 0) == 0 && arg.size() > 11)
      function = arg.substr(11);
    else
      usage_ok = false;
  }
  if (!usage_ok) {
    std::cerr << "usage: vantrel_asset_packer <input folder> <output .cpp> [--check-shape] [--function=NAME]\n";
    return 2;
  }
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    if (!fs::is_directory(input)) throw std::runtime_error("no such folder: " + input.string());
    std::vector<Packed> files;
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const auto& entry : fs::recursive_directory_iterator(input)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), input).generic_string();
      const std::string plain = read_all(entry.path());
      if (ends_with(path, ".js")) script_hashes.push_back(sha256_source(plain));
      if (ends_with(path, ".html")) {
        for (const std::string& script : inline_scripts(plain)) page_hashes[path].push_back(sha256_source(script));
      }
      files.push_back({path, compress(plain)});
    }
    std::sort(files.begin(), files.end(), [](const Packed& a, const Packed& b) { return a.path < b.path; });
    std::sort(script_hashes.begin(), script_hashes.end());
    const bool has_page =
        std::any_of(files.begin(), files.end(), [](const Packed& f) { return f.path == "/index.html"; });
    if (!has_page) throw std::runtime_error("the folder has no index.html");
    if (check_shape) {
      const bool placed = std::all_of(files.begin(), files.end(), [](const Packed& f) {
        return f.path == "/index.html" || (f.path.rfind("/assets/", 0) == 0 && f.path.find('/', 8) == std::string::npos);
      });
      const size_t inline_count = page_hashes.count("/index.html") ? page_hashes["/index.html"].size() : 0;
      if (files.size() != 14 || !placed || script_hashes.size() != 4 || page_hashes.size() != 1 || inline_count != 1)
        throw std::runtime_error("the web build's output is not the expected 14 files (" +
                                 std::to_string(files.size()) + " files, " + std::to_string(script_hashes.size()) +
                                 " scripts, " + std::to_string(inline_count) + " inline scripts)");
    }

    std::ostringstream out;
    out << "// Generated by vantrel_asset_packer from the web interface's output; do not edit.\n"
        << "#include \"app/asset_table.h\"\n\nnamespace vantrel {\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      out << "const unsigned char kStored" << i << "[] = {";
      for (size_t b = 0; b < files[i].compressed.size(); ++b) {
        if (b % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(files[i].compressed[b])) << ",";
      }
      out << "\n};\n";
    }
    out << "const StoredAsset kEntries[] = {\n";
    for (size_t i = 0; i < files.size(); ++i)
      out << "  {" << quoted(files[i].path) << ", kStored" << i << "},\n";
    out << "};\nconst std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) out << "  " << quoted(h) << ",\n";
    out << "  \"\"};\n";
    size_t n = 0;
    for (const auto& [page, hashes] : page_hashes) {
      out << "const std::string_view kPage" << n++ << "[] = {";
      for (const std::string& h : hashes) out << quoted(h) << ", ";
      out << "};\n";
    }
    out << "const PageScriptHashes kPages[] = {\n";
    n = 0;
    for (const auto& entry : page_hashes) out << "  {" << quoted(entry.first) << ", kPage" << n++ << "},\n";
    out << "  {\"\", {}}};\n}  // namespace\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "  static const AssetTable table{kEntries, std::span(kScriptHashes, " << script_hashes.size() << "),\n"
        << "                                std::span(kPages, " << page_hashes.size() << ")};\n"
        << "  return table;\n}\n\n}  // namespace vantrel\n";

    // An unchanged source keeps its time, so nothing is compiled again.
    if (fs::exists(output) && read_all(output) == out.str()) return 0;
    const fs::path temp = output.string() + ".tmp";
    {
      std::ofstream f(temp, std::ios::binary | std::ios::trunc);
      f << out.str();
      if (!f.good()) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
  } catch (const std::exception& e) {
    std::cerr << "vantrel_asset_packer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
