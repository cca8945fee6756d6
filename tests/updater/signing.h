// A minisign key pair made for one test with libsodium, and signature files written in minisign's
// four-line format with it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/codec.h"
#include "bridge/minisign.h"

namespace orrivel::updater_test {

// Generates a new Ed25519 key pair with a random key id for each signer and writes the public key
// and signatures as text that the verifier can parse. Signing takes the message or its hash,
// depending on the algorithm, signs that, then signs the result together with the trusted comment.
// The caller can vary the algorithm, the comment and the key id, which yields files that are well
// formed and still have to be refused.
struct SignatureParts {
  std::string algorithm = "ED";
  std::string trusted_comment = "timestamp:1765000000\tfile:Orrivel-0.2.77-x86_64.AppImage\thashed";
};

class TestSigner {
 public:
  TestSigner() {
    // A repeated call returns 1, not a negative number, so several signers can exist in one
    // process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The public key file as minisign writes it.
  std::string public_key_file() const {
    std::string raw = "Ed" + bytes(key_id_) + bytes(public_key_);
    return "untrusted comment: minisign public key " + minisign::key_id_text(key_id_) + "\n" + base64_encode(raw) +
           "\n";
  }
  // The form the configuration holds.
  std::string setting() const { return base64_encode(public_key_file()); }

  // A signature file for `message`; `key_id` stands in for the signer's own when given.
  std::string sign(std::string_view message, const SignatureParts& parts = {},
                   const std::array<std::uint8_t, 8>* key_id = nullptr) const {
    // Declared outside the branch because signed_bytes may point into it until the signature is
    // made.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::string_view signed_bytes = message;
    if (parts.algorithm == "ED") {
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signed_bytes = {reinterpret_cast<const char*>(digest.data()), digest.size()};
    }
    const std::string signature = detached(signed_bytes);
    // Covers the 64 raw signature bytes followed by the comment text without its "trusted comment:
    // " prefix, so neither can be exchanged alone.
    const std::string global = detached(signature + parts.trusted_comment);
    return "untrusted comment: signature from a test key\n" +
           base64_encode(parts.algorithm + bytes(key_id ? *key_id : key_id_) + signature) + "\n" +
           "trusted comment: " + parts.trusted_comment + "\n" + base64_encode(global) + "\n";
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<std::uint8_t, N>& a) {
    // The explicit length keeps zero bytes, which random ids and keys may contain.
    return {reinterpret_cast<const char*>(a.data()), a.size()};
  }
  std::string detached(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> out{};
    crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
    return bytes(out);
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace orrivel::updater_test
