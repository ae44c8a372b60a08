// The verifier against signatures made with Debian's minisign tool (fixtures
// in tests/data/minisign, see its README), and each way a signature or key
// can be wrong.
#include "core/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding/base64.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace vantrel {
namespace {

std::string fixture(const std::string& name) {
  return testing::read_file(std::string(VANTREL_TEST_DATA_DIR) + "/minisign/" + name);
}

std::string encode_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The signature file with the bytes of its signature line changed by `edit`.
template <class Edit>
std::string with_signature_bytes(const std::string& file, Edit edit) {
  auto lines = testing::split_lines(file);
  auto bytes = decode_base64(lines.at(1));
  EXPECT_TRUE(bytes.has_value());
  edit(*bytes);
  lines[1] = encode_base64(*bytes);
  return join_lines(lines);
}

MinisignPublicKey test_key() {
  auto key = parse_minisign_public_key(fixture("test.pub"));
  EXPECT_TRUE(key.has_value()) << key.error();
  return *key;
}

TEST(MinisignVerify, SignaturesMadeByTheToolVerify) {
  struct Case {
    const char* file;
    MinisignSignature::Algorithm algorithm;
    const char* comment;
  };
  const Case cases[] = {
      {"message.txt.minisig", MinisignSignature::Algorithm::prehashed, "fixture prehashed"},
      {"message.txt.legacy.minisig", MinisignSignature::Algorithm::legacy, "fixture legacy"},
  };
  const std::string message = fixture("message.txt");
  ASSERT_FALSE(message.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto signature = parse_minisign_signature(fixture(c.file));
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->algorithm, c.algorithm);
    EXPECT_EQ(signature->trusted_comment, c.comment);
    EXPECT_TRUE(verify_minisign(test_key(), *signature, message).has_value());

    // One changed byte of the signed data.
    std::string tampered = message;
    tampered[3] ^= 1;
    auto refused = verify_minisign(test_key(), *signature, tampered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the signature does not match the data");
    EXPECT_FALSE(verify_minisign(test_key(), *signature, message + "x").has_value());
  }
}

// The file form reads the bytes from an open file: the same verdicts as the
// in-memory check, whichever way the file was signed.
TEST(MinisignVerify, FileIsVerifiedFromItsDescriptor) {
  const std::string message = fixture("message.txt");
  testing::TempDir dir;
  const auto verify_file = [&](const std::string& bytes, const MinisignSignature& signature) {
    const auto path = dir.path() / "download";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Status verified = verify_minisign_file(test_key(), signature, fd);
    ::close(fd);
    return verified;
  };
  // Larger than one read, so the pieces are joined in order.
  const std::string large = message + std::string(200000, 'z') + message;
  testing::TempDir signing;
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto signature = parse_minisign_signature(fixture(legacy ? "message.txt.legacy.minisig" : "message.txt.minisig"));
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_TRUE(verify_file(message, *signature).has_value());
    std::string tampered = message;
    tampered[3] ^= 1;
    auto refused = verify_file(tampered, *signature);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the signature does not match the data");
    EXPECT_FALSE(verify_file("", *signature).has_value());

    const auto large_path = signing.path() / "large";
    std::ofstream(large_path, std::ios::binary | std::ios::trunc) << large;
    const std::string command = std::string("minisign -S -q") + (legacy ? " -l" : "") + " -s '" +
                                std::string(VANTREL_TEST_DATA_DIR) + "/minisign/test.key' -m '" + large_path.string() +
                                "' -t large </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto large_signature = parse_minisign_signature(testing::read_file(large_path.string() + ".minisig"));
    ASSERT_TRUE(large_signature.has_value());
    EXPECT_TRUE(verify_file(large, *large_signature).has_value());
    std::string late_change = large;
    late_change[large.size() - 2] ^= 1;
    EXPECT_FALSE(verify_file(late_change, *large_signature).has_value());
    // The other key's id is refused before anything is read.
    MinisignPublicKey other = test_key();
    other.key_id[0] ^= 1;
    auto by_id = verify_minisign_file(other, *large_signature, -1);
    ASSERT_FALSE(by_id.has_value());
    EXPECT_EQ(by_id.error().rfind("signed with key id ", 0), 0u) << by_id.error();
  }
}

TEST(MinisignVerify, KeyIdIsTheOneTheToolPrints) {
  // test.pub's comment line names its key id.
  EXPECT_NE(fixture("test.pub").find(minisign_key_id_text(test_key().key_id)), std::string::npos);
}

TEST(MinisignVerify, AnotherKeysSignatureIsRefusedByKeyId) {
  const std::string message = fixture("message.txt");
  auto other_key = parse_minisign_public_key(fixture("other.pub"));
  ASSERT_TRUE(other_key.has_value());
  auto signature = parse_minisign_signature(fixture("message.txt.other.minisig"));
  ASSERT_TRUE(signature.has_value());
  ASSERT_TRUE(verify_minisign(*other_key, *signature, message).has_value());

  auto refused = verify_minisign(test_key(), *signature, message);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "signed with key id " + minisign_key_id_text(other_key->key_id) +
                                 ", but the public key's id is " + minisign_key_id_text(test_key().key_id));
}

TEST(MinisignVerify, AnotherKeysSignatureUnderOurKeyIdFailsTheSignatureCheck) {
  // The other key's signature relabelled with our key id: only Ed25519 itself
  // can tell.
  const auto our_id = test_key().key_id;
  const std::string relabelled = with_signature_bytes(fixture("message.txt.other.minisig"), [&](std::string& bytes) {
    for (size_t i = 0; i < our_id.size(); ++i) bytes[2 + i] = static_cast<char>(our_id[i]);
  });
  auto signature = parse_minisign_signature(relabelled);
  ASSERT_TRUE(signature.has_value()) << signature.error();
  auto refused = verify_minisign(test_key(), *signature, fixture("message.txt"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the signature does not match the data");
}

TEST(MinisignVerify, EditedTrustedCommentIsRefused) {
  for (const char* file : {"message.txt.minisig", "message.txt.legacy.minisig"}) {
    SCOPED_TRACE(file);
    auto lines = testing::split_lines(fixture(file));
    ASSERT_EQ(lines.at(2).rfind("trusted comment: ", 0), 0u);
    lines[2] += " (edited)";
    auto signature = parse_minisign_signature(join_lines(lines));
    ASSERT_TRUE(signature.has_value());
    auto refused = verify_minisign(test_key(), *signature, fixture("message.txt"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the trusted comment's signature does not match");
  }
}

TEST(MinisignVerify, AlgorithmSwitchIsRefused) {
  // A prehashed signature relabelled as legacy signs the hash, not the file.
  const std::string relabelled =
      with_signature_bytes(fixture("message.txt.minisig"), [](std::string& bytes) { bytes[1] = 'd'; });
  auto signature = parse_minisign_signature(relabelled);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->algorithm, MinisignSignature::Algorithm::legacy);
  EXPECT_FALSE(verify_minisign(test_key(), *signature, fixture("message.txt")).has_value());
}

TEST(MinisignParse, SignatureFileErrors) {
  const std::string good = fixture("message.txt.minisig");
  const auto lines = testing::split_lines(good);
  auto replace = [&](size_t index, const std::string& line) {
    auto copy = lines;
    copy.at(index) = line;
    return join_lines(copy);
  };
  auto first_lines = [&](size_t count) {
    return join_lines(std::vector<std::string>(lines.begin(), lines.begin() + count));
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {replace(1, lines[1].substr(0, 10) + "*" + lines[1].substr(11)),
       "the signature line is not base64: invalid character at offset 10"},
      {replace(1, lines[1].substr(0, lines[1].size() - 1)),
       "the signature line is not base64: incomplete input (length or padding)"},
      {replace(1, encode_base64(std::string(73, 'E'))), "the signature line holds 73 bytes, expected 74"},
      {replace(1, encode_base64("Ex" + std::string(72, '\0'))), "unknown signature algorithm \"Ex\""},
      {replace(3, encode_base64(std::string(63, '\1'))), "the global signature holds 63 bytes, expected 64"},
      {replace(3, "not base64!"), "the global signature is not base64: invalid character at offset 3"},
      {replace(0, "a comment"), "the first line is not an untrusted comment"},
      {replace(2, "trusted comment:no space"), "the third line is not a trusted comment"},
      {first_lines(1), "no signature line"},
      {first_lines(2), "the third line is not a trusted comment"},
      {first_lines(3), "no global signature line"},
      {"", "the first line is not an untrusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_minisign_signature(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }

  // Windows line ends and no final line break are read alike.
  std::string crlf;
  for (const auto& line : lines) crlf += line + "\r\n";
  for (const std::string& text : {crlf, good.substr(0, good.size() - 1)}) {
    auto parsed = parse_minisign_signature(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->trusted_comment, "fixture prehashed");
    EXPECT_TRUE(verify_minisign(test_key(), *parsed, fixture("message.txt")).has_value());
  }
}

TEST(MinisignParse, PublicKeyForms) {
  const std::string file = fixture("test.pub");
  const std::string key_line = testing::split_lines(file).at(1);
  for (const std::string& text : {file, key_line, key_line + "\n", "untrusted comment:\r\n" + key_line + "\r\n"}) {
    auto key = parse_minisign_public_key(text);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->key, test_key().key);
    EXPECT_EQ(key->key_id, test_key().key_id);
  }

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "no key line"},
      {"untrusted comment: only a comment\n", "no key line"},
      {key_line.substr(1), "the key line is not base64: incomplete input (length or padding)"},
      {"RW%" + key_line.substr(3), "the key line is not base64: invalid character at offset 2"},
      {encode_base64(std::string(41, 'E')), "the key line holds 41 bytes, expected 42"},
      {encode_base64("ED" + std::string(40, '\0')), "unknown key algorithm \"ED\""},
      {file + key_line + "\n", "unexpected text after the key line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_minisign_public_key(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(MinisignParse, Base64Decoder) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes_or_error;
  };
  const Case cases[] = {
      {"", true, ""},
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==", true, "A"},
      {"QUI", false, "incomplete input (length or padding)"},
      {"QQ=", false, "incomplete input (length or padding)"},
      {"QUJD QUJD", false, "invalid character at offset 4"},
      {"QUJD\n", false, "invalid character at offset 4"},
      {"QU-D", false, "invalid character at offset 2"},  // the URL alphabet is not accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_EQ(decoded.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.bytes_or_error);
  }
}

}  // namespace
}  // namespace vantrel
