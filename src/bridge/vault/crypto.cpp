// The master-key cache and the AES-256-GCM envelopes.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/vault.h"
#include "bridge/vault/key_cache.h"

namespace orrivel::vault {
namespace {

// Keeps the master key in memory for a limited idle time and turns secrets into sealed envelopes
// and back. A caller first asks vault_master_key for its own copy of the key, then passes a key to
// seal_vault_envelope or open_vault_envelope, which do not look at the cache themselves. The
// cache's state is read and changed only under its mutex. A missing key is reported as
// keychain_failed, a failure in sealing or opening as crypto_failed.
constexpr std::string_view kNoKeyMessage = "vault master key not yet supported on this platform";

ErrorRecord crypto_failed(std::string message) { return error_of_kind("crypto_failed", std::move(message)); }

std::string openssl_error_text(std::string_view fallback) {
  // OpenSSL queues errors per thread: this takes the oldest, and the queue is then emptied so that
  // leftovers cannot be reported for a later operation.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

void VaultKeyCache::put(std::span<const std::uint8_t, kKeyBytes> key, Clock::time_point last_used) {
  std::lock_guard lock(mutex_);
  // clear_locked rather than clear, because the mutex is already held here and std::mutex cannot
  // be locked twice by one thread.
  clear_locked();
  std::copy(key.begin(), key.end(), key_.begin());
  held_ = true;
  last_used_ = last_used;
}

std::optional<SecretBytes> VaultKeyCache::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  // The cast drops fractions of a second: 299.9 s idle counts as 299 and still yields the key,
  // 300.0 s wipes it. Checking and wiping happen under one lock, so no other caller can get the
  // key in between.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - last_used_).count();
  if (idle >= kKeyIdleSecs) {
    clear_locked();
    return std::nullopt;
  }
  last_used_ = now;
  return SecretBytes(std::span<const std::uint8_t>(key_));
}

bool VaultKeyCache::holds_key() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::optional<VaultKeyCache::Clock::time_point> VaultKeyCache::last_used() const {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  return last_used_;
}

bool VaultKeyCache::clear() {
  std::lock_guard lock(mutex_);
  return clear_locked();
}

bool VaultKeyCache::clear_locked() {
  if (!held_) return false;
  secure_zero(key_.data(), key_.size());
  held_ = false;
  return true;
}

VaultKeyCache& vault_key_cache() {
  static VaultKeyCache cache;
  return cache;
}

Result<SecretBytes> vault_master_key() {
  if (auto key = vault_key_cache().take(VaultKeyCache::Clock::now())) return std::move(*key);
  return fail(error_of_kind("keychain_failed", std::string(kNoKeyMessage)));
}

bool vault_key_cached() { return vault_key_cache().holds_key(); }

void lock_vault() {
  // The audit line is written after the lock is released: the cache lock never spans I/O.
  if (vault_key_cache().clear()) vault_audit("vault.locked", "vault", nlohmann::json::object());
}

Result<std::optional<std::vector<std::uint8_t>>> seal_vault_envelope(const std::optional<SecretBytes>& text,
                                                                     const SecretBytes& key) {
  if (!text) return std::optional<std::vector<std::uint8_t>>();
  if (key.size() != kKeyBytes) return fail(crypto_failed("encrypt: key must be 32 bytes"));
  // EVP takes lengths as int; the subtraction also leaves room for nonce and tag, so the whole
  // envelope stays within the limit that open_vault_envelope checks.
  if (text->size() > static_cast<std::size_t>(INT_MAX) - kNonceBytes - kTagBytes)
    return fail(crypto_failed("encrypt: plaintext too long"));
  // Nonce, ciphertext and tag share one buffer: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, with
  // the tag from offset 17. GCM does not pad, so the ciphertext is as long as the text.
  std::vector<std::uint8_t> out(kNonceBytes + text->size() + kTagBytes);
  secure_random_bytes(std::span<std::uint8_t>(out.data(), kNonceBytes));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce just drawn is read from the front of the buffer. The tag exists only after the final
  // call, so it must be fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, text->data(), static_cast<int>(text->size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + text->size()) != 1)
    return fail(crypto_failed("encrypt: " + openssl_error_text("cipher refused the input")));
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

Result<std::optional<SecretBytes>> open_vault_envelope(const std::optional<std::vector<std::uint8_t>>& envelope,
                                                       const SecretBytes& key) {
  if (!envelope) return std::optional<SecretBytes>();
  const std::vector<std::uint8_t>& e = *envelope;
  if (e.size() < kNonceBytes)
    return fail(crypto_failed("envelope too short: " + std::to_string(e.size()) + " bytes; need at least " +
                              std::to_string(kNonceBytes)));
  // Fewer than 16 bytes after the nonce cannot hold a tag: that is a failed authentication, the
  // same answer as a wrong key or a changed byte, so the envelope's shape reveals nothing more.
  if (e.size() < kNonceBytes + kTagBytes || key.size() != kKeyBytes ||
      e.size() > static_cast<std::size_t>(INT_MAX))
    return fail(crypto_failed("decrypt (key mismatch? tampered?): authentication failed"));
  // Cannot wrap, since shorter envelopes were refused above; exactly 28 bytes gives 0, an empty
  // secret.
  const std::size_t n = e.size() - kNonceBytes - kTagBytes;
  SecretBytes plain(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag buffer is copied because OpenSSL's control call takes a non-const pointer.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(e.end() - kTagBytes, e.end(), tag.begin());
  // EVP_DecryptUpdate writes plaintext before anything is authenticated; only the final call
  // compares the tag, which must be set before it. On failure the bytes in `plain` are therefore
  // unproven and have to be cleared.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), e.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain.data(), &len, e.data() + kNonceBytes, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
  if (!ok) {
    plain.clear();
    return fail(crypto_failed("decrypt (key mismatch? tampered?): " + openssl_error_text("authentication failed")));
  }
  if (auto bad = text::utf8_error(plain.view())) {
    plain.clear();
    return fail(crypto_failed("decrypted bytes are not UTF-8: " + *bad));
  }
  return std::optional<SecretBytes>(std::move(plain));
}

}  // namespace orrivel::vault
