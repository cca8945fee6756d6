// The device identity: one Ed25519 key pair per installation, kept in the owner-only file
// `device-identity.json` in the data directory. The device id (lower-case hexadecimal SHA-256 of
// the public key) names the device in every signed authorization record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "bridge/codec.h"
#include "bridge/error.h"

namespace orrivel {

// {code, message}. Codes: "env", "io", "parse", "schema", "key_shape", "decode", "serialize",
// "identity_path_untrusted", "identity_permissions_untrusted", "identity_parse_failed",
// "identity_schema_unknown", "identity_key_shape", "identity_key_mismatch".
struct IdentityError {
  std::string code;
  std::string message;
  bool operator==(const IdentityError&) const = default;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

inline constexpr std::string_view kDeviceIdentityFileName = "device-identity.json";
inline constexpr std::uint64_t kDeviceIdentityMaxBytes = 16384;

// An Ed25519 signing key. The seed lives in zeroising storage and is wiped when the key is
// released; copies are explicit (clone).
class SigningKey {
 public:
  static constexpr std::size_t kSeedBytes = 32;
  static constexpr std::size_t kPublicKeyBytes = 32;
  static constexpr std::size_t kSignatureBytes = 64;
  using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
  using Signature = std::array<std::uint8_t, kSignatureBytes>;

  SigningKey() = default;
  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  static SigningKey from_seed(std::span<const std::uint8_t, kSeedBytes> seed);

  bool empty() const noexcept { return secret_.empty(); }
  const PublicKey& public_key() const noexcept { return public_; }
  // The 32-byte seed; valid while the key lives.
  std::span<const std::uint8_t> seed() const noexcept;
  // Deterministic RFC 8032 signature.
  Signature sign(std::string_view message) const;
  SigningKey clone() const;

 private:
  SecretBytes secret_;  // seed followed by the public key, the layout libsodium signs with
  PublicKey public_{};
};

// The loaded identity: the stored device id and public-key text, and the signing key derived
// from the stored seed.
struct DeviceIdentity {
  std::string deviceId;
  std::string publicKey;  // unpadded base64url
  SigningKey signing_key;
};

struct WrittenIdentity {
  std::string deviceId;
  std::string publicKey;
};

// Creates the identity when nothing is at its path, then loads it strictly. Never replaces an
// existing entry.
IdentityResult<DeviceIdentity> ensure_device_identity();
// Loads the identity strictly; creates nothing.
IdentityResult<DeviceIdentity> load_device_identity();
IdentityResult<std::filesystem::path> device_identity_path();
// Every check of the identity file in order: no final symbolic link, a single-link regular file
// of at most 16,384 bytes, owned by the effective user with mode exactly 0600, version 1, a
// 32-byte seed, and stored metadata equal to what the seed derives.
IdentityResult<DeviceIdentity> read_device_identity_strict(const std::filesystem::path& path);
// Writes the identity durably (temporary file, flush, rename or no-clobber link, directory
// flush), mode 0600. A path with nothing at it is created without replacing anything that
// appears there meanwhile; a symbolic link or non-file at the path is refused.
IdentityResult<WrittenIdentity> write_device_identity(const std::filesystem::path& path, const SigningKey& key);

// A fresh seed from the system's secure random source (a failing source ends the process).
SigningKey generate_signing_key();
// Accepts, in this order, URL-safe unpadded, standard unpadded and standard padded base64.
IdentityResult<SecretBytes> decode_identity_key(std::string_view text);
SigningKey signing_key_from_seed(std::span<const std::uint8_t, SigningKey::kSeedBytes> seed);
// 64 lower-case hexadecimal digits of SHA-256 over the public key.
std::string device_id_for_key(const SigningKey& key);
std::string public_key_text(const SigningKey& key);

// How the authorization layer reports any identity failure: kind "device_identity_unavailable",
// naming the identity error's code only.
ErrorRecord device_identity_unavailable(const IdentityError& error);

}  // namespace orrivel
