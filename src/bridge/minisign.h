// Verification of minisign signatures with libsodium's Ed25519: the public key a release is
// checked against, and the four-line signature file ("untrusted comment: ...", the base64
// signature, "trusted comment: ...", the base64 global signature).
//
// The signature line holds the algorithm ("Ed": the file itself was signed; "ED": its BLAKE2b-512
// digest was), the signer's 8-byte key id and the 64-byte signature. The global signature signs
// that signature followed by the trusted comment's text, so the comment cannot be changed without
// the secret key. The untrusted comment is not looked at.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/error.h"

namespace orrivel::minisign {

// Every failure has this kind; each message starts with "signature" (the key's own failures with
// "signature key"), so a caller that reports any message naming a signature as a verification
// failure reports all of these that way:
//   "signature key: ..."        the key text is not a minisign public key
//   "signature file: ..."       the signature text is not a minisign signature file
//   "signature key id ..."      the signature was made with another key
//   "signature algorithm ..."   neither "Ed" nor "ED"
//   "signature does not match the release"
//   "signature's trusted comment does not match its global signature"
inline constexpr std::string_view kSignatureInvalid = "signature_invalid";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

// A public key file's text: an optional "untrusted comment: " line, then the base64 of "Ed", the
// key id and the 32-byte key. A final line end is allowed.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The form the configuration holds: the base64 of a whole public key file, comment line included
// (152 characters for the comment minisign writes). Empty is refused like any malformed key.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks that `message` was signed by `key` and that the trusted comment is the signer's, and
// gives that comment's text (after "trusted comment: "). The lines end in "\n" (a "\r" before it
// is dropped); the last line end is optional.
Result<std::string> verify(std::string_view message, std::string_view signature_file, const PublicKey& key);

}  // namespace orrivel::minisign
