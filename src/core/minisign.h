// Verification of minisign signatures (Ed25519 on libsodium), shared by the
// headless self-update and the desktop updater.
//
// Public key: the base64 of "Ed", an 8-byte key id and the 32-byte key, on
// one line, optionally after an "untrusted comment:" line.
// Signature file: an "untrusted comment:" line; the base64 of the algorithm
// ("Ed": the file itself was signed; "ED": its BLAKE2b-512 hash was), the
// key id and the 64-byte signature; a "trusted comment: " line; the base64 of
// the global signature over the 64 signature bytes followed by the trusted
// comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantrel {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  enum class Algorithm { legacy, prehashed };  // "Ed", "ED"
  Algorithm algorithm = Algorithm::prehashed;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// A public-key file's text (comment line optional) or the bare key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a ".minisig" signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks that `signature` was made by `key` over `message`, and that its
// trusted comment is the signer's.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

// The same over the bytes of the open file `fd` from its start, read in
// small pieces (a prehashed signature) or mapped (a legacy one), so the
// checked file is never copied into memory.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd);

// The key id as minisign prints it: 16 uppercase hex digits of the id read
// as a little-endian number.
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id);

}  // namespace vantrel
