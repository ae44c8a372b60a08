#include "core/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/encoding/base64.h"
#include "core/utf8.h"

namespace vantrel {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their "\r\n" or "\n" ending.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim_unicode_ws(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string quoted_algorithm(std::string_view bytes) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "literal" + std::string.
  std::string out = "\"";
  out += escape_controls(make_valid_utf8(bytes));
  out += '"';
  return out;
}

Result<std::string> decode_exact(std::string_view what, std::string_view text, size_t expected) {
  auto bytes = decode_base64(trim_unicode_ws(text));
  if (!bytes) return fail(std::string(what) + " is not base64: " + bytes.error());
  if (bytes->size() != expected)
    return fail(std::string(what) + " holds " + std::to_string(bytes->size()) + " bytes, expected " +
                std::to_string(expected));
  return bytes;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  size_t at = 0;
  if (at < lines.size() && starts_with(lines[at], kUntrustedPrefix)) ++at;
  if (at >= lines.size()) return fail("no key line");
  if (at + 1 != lines.size()) return fail("unexpected text after the key line");
  std::string bytes;
  VANTREL_TRY_ASSIGN(bytes, decode_exact("the key line", lines[at], kKeyBytes));
  if (bytes.compare(0, 2, "Ed") != 0) return fail("unknown key algorithm " + quoted_algorithm(bytes.substr(0, 2)));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty() || !starts_with(lines[0], kUntrustedPrefix))
    return fail("the first line is not an untrusted comment");
  if (lines.size() < 2) return fail("no signature line");
  std::string bytes;
  VANTREL_TRY_ASSIGN(bytes, decode_exact("the signature line", lines[1], kSignatureBytes));
  MinisignSignature signature;
  if (bytes.compare(0, 2, "Ed") == 0) {
    signature.algorithm = MinisignSignature::Algorithm::legacy;
  } else if (bytes.compare(0, 2, "ED") == 0) {
    signature.algorithm = MinisignSignature::Algorithm::prehashed;
  } else {
    return fail("unknown signature algorithm " + quoted_algorithm(bytes.substr(0, 2)));
  }
  std::memcpy(signature.key_id.data(), bytes.data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), bytes.data() + 10, signature.signature.size());

  if (lines.size() < 3 || !starts_with(lines[2], kTrustedPrefix))
    return fail("the third line is not a trusted comment");
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (lines.size() < 4) return fail("no global signature line");
  std::string global;
  VANTREL_TRY_ASSIGN(global, decode_exact("the global signature", lines[3], 64));
  std::memcpy(signature.global_signature.data(), global.data(), global.size());
  return signature;
}

namespace {

Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return fail("the signature library could not start");
  if (signature.key_id != key.key_id)
    return fail("signed with key id " + minisign_key_id_text(signature.key_id) + ", but the public key's id is " +
                minisign_key_id_text(key.key_id));
  return {};
}

// `signed_bytes`: the data itself (legacy) or its BLAKE2b-512 hash.
Status check_signatures(const MinisignPublicKey& key, const MinisignSignature& signature, const unsigned char* signed_bytes,
                        size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, size, key.key.data()) != 0)
    return fail("the signature does not match the data");
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment's signature does not match");
  return {};
}

}  // namespace

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message) {
  if (Status ok = check_key_id(key, signature); !ok) return ok;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (signature.algorithm == MinisignSignature::Algorithm::legacy)
    return check_signatures(key, signature, data, message.size());
  unsigned char hash[crypto_generichash_BYTES_MAX];
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(hash, sizeof hash, data, message.size(), nullptr, 0);
  return check_signatures(key, signature, hash, sizeof hash);
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
  if (Status ok = check_key_id(key, signature); !ok) return ok;
  const auto read_error = [](int error) { return fail(std::string("the file could not be read: ") + std::strerror(error)); };
  if (signature.algorithm == MinisignSignature::Algorithm::legacy) {
    // The signature covers the bytes themselves, which Ed25519 reads twice:
    // the file is mapped, so its pages are the page cache's, not a copy.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return read_error(errno);
    const size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) return check_signatures(key, signature, reinterpret_cast<const unsigned char*>(""), 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return read_error(errno);
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    Status verified = check_signatures(key, signature, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    return verified;
  }
  crypto_generichash_state state;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_init(&state, nullptr, 0, sizeof hash);
  std::vector<unsigned char> piece(size_t{64} << 10);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (got == 0) break;
    crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(got));
    offset += got;
  }
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_signatures(key, signature, hash, sizeof hash);
}

std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id) {
  uint64_t value = 0;
  for (size_t i = key_id.size(); i-- > 0;) value = (value << 8) | key_id[i];
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace vantrel
