// The minisign verifier against signature files written with a key made for the test, each case a
// small change to a good one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "bridge/codec.h"
#include "bridge/minisign.h"
#include "signing.h"

namespace orrivel::updater_test {
namespace {

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> lines;
  // Text after the last newline is kept as a line of its own, and a final newline adds no empty
  // one. A file with or without it therefore splits into the same lines.
  for (std::size_t at = 0; at < file.size();) {
    std::size_t end = file.find('\n', at);
    lines.push_back(file.substr(at, end - at));
    at = end == std::string::npos ? file.size() : end + 1;
  }
  // at() throws for an index past the end, so a case aimed at a line that is not there fails
  // instead of changing nothing.
  lines.at(index) = edit(lines.at(index));
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Rewrites the algorithm bytes of the signature line, keeping the signature itself.
std::string relabelled(const std::string& file, std::string_view algorithm) {
  // The decoded line is 2 algorithm bytes, 8 of key id and 64 of signature. Only the first two
  // change, so the file stays well formed and the verifier is led to check the signature over the
  // wrong form of the message.
  return with_line(file, 1, [&](std::string line) {
    auto raw = base64_decode(line).value();
    raw[0] = static_cast<std::uint8_t>(algorithm[0]);
    raw[1] = static_cast<std::uint8_t>(algorithm[1]);
    return base64_encode(raw);
  });
}

// Runs a table of message and signature pairs against one public key; a case without an expected
// error must verify.
TEST(Minisign, VerifiesOnlyWhatTheKeySignedUnchanged) {
  const TestSigner signer, stranger;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  const std::string release = "\x7f" "ELF a release of the application";
  const std::string good = signer.sign(release);
  std::array<std::uint8_t, 8> other_id = signer.key_id();
  // Flipping one bit is enough to make the id differ for certain, which a second random id would
  // not guarantee.
  other_id[0] ^= 0x01;
  // Given to the stranger's signature so that it passes the comparison of key ids and has to be
  // refused by the signature check itself.
  std::array<std::uint8_t, 8> same_id = signer.key_id();

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::optional<std::string> error_start;  // none: verified
  };
  // The edits are sized to reach one particular check. The signature line is 100 base64 characters
  // for 74 bytes, so dropping four leaves 96 characters, valid base64 for 71 bytes. Replacing
  // position 5 of the release turns its "a" into "b". The dropped global signature is found by
  // searching from size - 2, which skips the file's final newline.
  const Case cases[] = {
      {"prehashed (ED)", release, good, std::nullopt},
      {"legacy (Ed)", release, signer.sign(release, {.algorithm = "Ed"}), std::nullopt},
      {"CRLF line ends", release,
       [&] {
         std::string crlf;
         // The trusted comment was signed without a carriage return, so this file verifies only if
         // the verifier leaves it out of the comment.
         for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       std::nullopt},
      {"no final line end", release, good.substr(0, good.size() - 1), std::nullopt},
      {"a flipped byte in the release", std::string(release).replace(5, 1, "b"), good,
       "signature does not match the release"},
      {"an empty release", "", good, "signature does not match the release"},
      {"another key id", release, signer.sign(release, {}, &other_id), "signature key id "},
      {"another key under the same id", release, stranger.sign(release, {}, &same_id),
       "signature does not match the release"},
      {"an unknown algorithm", release, relabelled(good, "Ex"), "signature algorithm \"Ex\" is neither"},
      {"a prehashed signature labelled legacy", release, relabelled(good, "Ed"), "signature does not match the release"},
      {"a legacy signature labelled prehashed", release, relabelled(signer.sign(release, {.algorithm = "Ed"}), "ED"),
       "signature does not match the release"},
      {"malformed base64 in the signature line", release, with_line(good, 1, [](std::string l) { return "!" + l.substr(1); }),
       "signature file: malformed base64"},
      {"a signature line of the wrong length", release, with_line(good, 1, [](std::string l) { return l.substr(4); }),
       "signature file: 71 bytes where 74 were expected"},
      {"malformed base64 in the global signature", release,
       with_line(good, 3, [](std::string l) { return l.substr(0, l.size() - 2) + "?="; }),
       "signature file (global signature): malformed base64"},
      {"the trusted comment tampered", release,
       with_line(good, 2, [](std::string l) { return l + " version:9.9.9"; }),
       "signature's trusted comment does not match its global signature"},
      {"the trusted comment line renamed", release,
       with_line(good, 2, [](std::string l) { return "untrusted" + l.substr(7); }),
       "signature file: the third line is not a trusted comment"},
      {"the global signature dropped", release, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "signature file: 3 lines where 4 were expected"},
      {"an empty file", release, "", "signature file: 0 lines where 4 were expected"},
  };
  const auto key = minisign::parse_public_key_setting(signer.setting());
  ASSERT_TRUE(key) << key.error().message;
  for (const Case& c : cases) {
    auto verified = minisign::verify(c.message, c.signature, *key);
    if (!c.error_start) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().message;
      continue;
    }
    ASSERT_FALSE(verified) << c.name;
    // Each refusal has the same kind; the start of the message is what tells the cases apart.
    EXPECT_EQ(verified.error().kind, minisign::kSignatureInvalid) << c.name;
    EXPECT_TRUE(verified.error().message.starts_with(*c.error_start)) << c.name << ": " << verified.error().message;
  }
}

TEST(Minisign, TheConfiguredKeyIsABase64PublicKeyFile) {
  const TestSigner signer;
  const std::string setting = signer.setting();
  // The key line encodes 2 + 8 + 32 = 42 bytes in 56 characters. With a comment line of 55
  // characters and two newlines the file has 113 bytes, which base64 turns into 38 groups of 4, or
  // 152.
  EXPECT_EQ(setting.size(), 152u);
  auto key = minisign::parse_public_key_setting(setting);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->key_id, signer.key_id());
  // The setting is the key file wrapped in base64 once more, so parsing the bare file must give an
  // equal key.
  EXPECT_EQ(minisign::parse_public_key(signer.public_key_file()), key);

  const std::string key_line = signer.public_key_file().substr(signer.public_key_file().find('\n') + 1);
  // The last character is the newline, which is not part of the base64.
  auto not_ed = base64_decode(key_line.substr(0, key_line.size() - 1)).value();
  // Only the second algorithm byte changes, so the length stays at 42 and the refusal must come
  // from the label.
  not_ed[1] = 'D';
  // The cases fail one layer after another: no setting, outer base64, missing key line, algorithm,
  // length.
  const std::pair<std::string, std::string> refused[] = {
      {"", "signature key: none is configured"},
      {"not base64!", "signature key: the setting is not base64"},
      {base64_encode(std::string("untrusted comment: only a comment\n")), "signature key: expected one base64 key line"},
      {base64_encode("untrusted comment: x\n" + base64_encode(not_ed) + "\n"), "signature key: not an Ed25519 minisign key"},
      {base64_encode(std::string("untrusted comment: x\nRWQ=\n")), "signature key: 2 bytes where 42 were expected"},
  };
  for (const auto& [text, start] : refused) {
    auto parsed = minisign::parse_public_key_setting(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().message.starts_with(start)) << parsed.error().message;
  }
}

}  // namespace
}  // namespace orrivel::updater_test
