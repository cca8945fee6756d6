/*
 * Decodes minisign keys and signature files and checks them with libsodium, reporting bad input as
 * an error result. The key parsers and verify share split_lines and decode_line, so a base64 line
 * is used only at its exact decoded length and the fixed offsets applied afterwards stay in range.
 * verify goes from cheap checks to costly ones: file layout, algorithm, key id, the signature over
 * the message, then the global signature. The trusted comment is handed out only after both
 * Ed25519 checks pass.
 */
#include "bridge/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bridge/codec.h"
#include "bridge/text.h"

namespace orrivel::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Key and signature lines share this layout, so the payload starts at byte 2 + 8 = 10 in both.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kPublicKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;           // 74

std::unexpected<ErrorRecord> invalid_signature(std::string message) { return fail(std::string(kSignatureInvalid), std::move(message)); }

// Lines split on "\n", each without a final "\r"; a last empty piece (the final line end) is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Only one final line end is forgiven: "a\n" gives one piece, but "a\n\n" gives "a" and an
    // empty piece, which then fails the callers' line counts.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return invalid_signature(fmt::format("{}: malformed base64: {}", what, bytes.error().message));
  // This is the bounds check for the callers, which index and copy at fixed offsets without
  // looking at the size again.
  if (bytes->size() != expected)
    return invalid_signature(fmt::format("{}: {} bytes where {} were expected", what, bytes->size(), expected));
  return std::move(*bytes);
}

// The signature's length is not passed to libsodium, so callers must supply exactly
// crypto_sign_BYTES bytes.
bool ed25519_ok(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                const PublicKey& key) {
  // Repeated calls are fine: sodium_init returns 1 once the library is set up, and only a negative
  // value means failure.
  if (sodium_init() < 0) std::abort();  // nothing can be verified without it
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // The test runs before the decrement, so the unsigned index stops after 0 instead of wrapping.
  // Bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return invalid_signature("signature key: expected one base64 key line after the comment");
  auto bytes = TRY(decode_line(lines.front(), kPublicKeyLineBytes, "signature key"));
  // A key is marked "Ed" even when its signatures are prehashed; "ED" appears only in signature
  // lines.
  if (bytes[0] != 'E' || bytes[1] != 'd') return invalid_signature("signature key: not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(bytes.begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(bytes.begin() + kAlgorithmBytes + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  if (base64_text.empty()) return invalid_signature("signature key: none is configured");
  auto file = base64_decode(base64_text);
  if (!file) return invalid_signature("signature key: the setting is not base64: " + file.error().message);
  // Base64 is nested here: the outer layer gave the file text, and the key line inside it is
  // decoded next. The view into file is enough because the parsed key holds copies.
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<std::string> verify(std::string_view message, std::string_view signature_file, const PublicKey& key) {
  const std::vector<std::string_view> lines = split_lines(signature_file);
  if (lines.size() != 4) return invalid_signature(fmt::format("signature file: {} lines where 4 were expected", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return invalid_signature("signature file: the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return invalid_signature("signature file: the third line is not a trusted comment");
  auto signature_line = TRY(decode_line(lines[1], kSignatureLineBytes, "signature file"));
  auto global = TRY(decode_line(lines[3], crypto_sign_BYTES, "signature file (global signature)"));

  const std::string_view algorithm(reinterpret_cast<const char*>(signature_line.data()), kAlgorithmBytes);
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed")
    return invalid_signature(fmt::format("signature algorithm {} is neither \"Ed\" nor \"ED\"", text::escape_debug(algorithm)));
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::copy_n(signature_line.begin() + kAlgorithmBytes, kKeyIdBytes, key_id.begin());
  // Comparing ids first lets the message name both keys; a matching id alone proves nothing, and
  // the checks below decide.
  if (key_id != key.key_id)
    return invalid_signature(fmt::format("signature key id {} is not the configured key's {}", key_id_text(key_id),
                               key_id_text(key.key_id)));
  const std::span<const std::uint8_t> signature(signature_line.data() + kAlgorithmBytes + kKeyIdBytes,
                                                crypto_sign_BYTES);

  // Declared outside the branch because signed_bytes may point into it until the check below. Its
  // 64 bytes are the full BLAKE2b-512 length.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> signed_bytes = bytes_of(message);
  if (prehashed) {
    if (sodium_init() < 0) std::abort();
    crypto_generichash(digest.data(), digest.size(), signed_bytes.data(), signed_bytes.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (!ed25519_ok(signature, signed_bytes, key)) return invalid_signature("signature does not match the release");

  // Only the 64 signature bytes go in, without algorithm or key id, followed by the comment
  // without its prefix: a comment of "v1" makes 66 signed bytes.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (!ed25519_ok(global, global_message, key))
    return invalid_signature("signature's trusted comment does not match its global signature");
  return std::string(trusted);
}

}  // namespace orrivel::minisign
