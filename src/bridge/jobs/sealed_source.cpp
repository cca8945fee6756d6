/*
 * Encrypts the owner's request text into a job record and later recovers it, so that prompts can
 * quote it. On creation the path checks the ingress, loads the credential, hashes the text, loads
 * the device identity, seals, and only then fills in the job's authorization fields. Opening
 * rebuilds the same key and associated data from the device identity, the job id and the stored
 * digest, so a change to any of them makes decryption fail. A job without sealed data falls back
 * to its plain goal, while a sealed text that fails to open is passed up as an error.
 */
#include "bridge/jobs/sealed_source.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "bridge/codec.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::jobs {

namespace {

// Both labels feed the stored format, so an edit that changes a length stops the build. An edit of
// equal length still compiles and would make existing sealed texts unreadable.
static_assert(kSealedStateKeyLabel.size() == 24);
static_assert(kJobSourceAssociatedDataTag.size() == 37);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// SHA-256(label ‖ 0x00 ‖ seed), straight into wiped storage: no copy of the seed is made.
SecretBytes sealing_key_of(const DeviceIdentity& identity) {
  SecretBytes key(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kSealedStateKeyLabel.data()),
                            kSealedStateKeyLabel.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&state, &zero, 1);
  const auto seed = identity.signing_key.seed();
  crypto_hash_sha256_update(&state, seed.data(), seed.size());
  crypto_hash_sha256_final(&state, key.data());
  // The hash state has absorbed the seed, so it is wiped too; unlike a plain memset,
  // sodium_memzero is not optimized away.
  sodium_memzero(&state, sizeof state);
  return key;
}

ErrorRecord sealed_open_error(std::string_view code) {
  return {"invalid", "open owner job source: " + std::string(code)};
}

}  // namespace

std::string job_source_associated_data(std::string_view job_id, std::string_view source_sha256) {
  std::string out(kJobSourceAssociatedDataTag);
  out.append(job_id);
  out.push_back('\n');
  out.append(source_sha256);
  return out;
}

std::expected<SealedText, SealError> seal_job_source(std::string_view plaintext, std::string_view associated_data,
                                                     const DeviceIdentity& identity) {
  const SealError failed{"seal_failed", "could not encrypt host state"};
  // This bound also keeps the buffer size below, text plus 16 tag bytes, from wrapping.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::unexpected(failed);
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  // The key is the same for every sealing with one identity, so each call needs its own nonce;
  // reusing one would break the cipher's secrecy and its authentication.
  secure_random_bytes(nonce);
  const SecretBytes key = sealing_key_of(identity);
  std::vector<std::uint8_t> sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  // The tag is appended to the ciphertext, so a 5-byte text yields 21 bytes. The nullptr is the
  // secret-nonce argument, which this construction does not use.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &written, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
          reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(), nullptr,
          nonce.data(), key.data()) != 0)
    return std::unexpected(failed);
  sealed.resize(static_cast<std::size_t>(written));
  return SealedText{.version = 1, .nonceBase64url = base64url_encode(nonce), .ciphertextBase64url = base64url_encode(sealed)};
}

ErrorRecord device_key_error(const IdentityError& error) { return {"invalid", "load device key: " + error.code}; }

ErrorRecord seal_source_error(const SealError& error) { return {"invalid", "seal owner job source: " + error.code}; }

Result<std::optional<std::string>> open_owner_job_source(const Job& job) {
  // With either field absent the answer is an empty optional rather than an error, and the device
  // identity is not loaded.
  if (!job.authorizationSourceSealed || !job.authorizationSourceSha256) return std::optional<std::string>{};
  const SealedText& sealed = *job.authorizationSourceSealed;
  const std::string& digest = *job.authorizationSourceSha256;
  auto identity = load_device_identity();
  if (!identity) return fail(device_key_error(identity.error()));
  const std::string ad = job_source_associated_data(job.id, digest);
  if (sealed.version != 1) return fail(sealed_open_error("sealed_state_version_invalid"));
  auto nonce = base64url_decode(sealed.nonceBase64url);
  // The decrypt call takes the nonce as a bare pointer and reads 24 bytes, so a shorter one must
  // be refused here.
  if (!nonce || nonce->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
    return fail(sealed_open_error("sealed_state_invalid"));
  auto ciphertext = base64url_decode(sealed.ciphertextBase64url);
  if (!ciphertext) return fail(sealed_open_error("sealed_state_invalid"));
  const SecretBytes key = sealing_key_of(*identity);
  // The subtraction below is unsigned: 10 bytes minus 16 would wrap to a huge size. Exactly 16
  // bytes is valid and stands for an empty text.
  if (ciphertext->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return fail(sealed_open_error("sealed_state_authentication_failed"));
  // libsodium's IETF form verifies the whole tag in constant time before it decrypts a byte.
  SecretBytes plain(ciphertext->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, ciphertext->data(), ciphertext->size(),
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 nonce->data(), key.data()) != 0)
    return fail(sealed_open_error("sealed_state_authentication_failed"));
  const std::string_view opened = plain.view().substr(0, static_cast<std::size_t>(length));
  if (!text::is_valid_utf8(opened)) return fail(sealed_open_error("sealed_state_invalid"));
  // The tag proves the digest is the one used at sealing, not that the text hashes to it; this
  // compares the two, as exact text.
  if (sha256_hex(opened) != digest)
    return fail("invalid", "decrypted owner job source does not match its authorization digest");
  return std::optional<std::string>(std::string(opened));
}

Result<std::string> job_goal_text(const Job& job) {
  auto opened = TRY(open_owner_job_source(job));
  // Only an absent seal selects the plain goal; a sealed text that opens as empty is returned as
  // an empty string.
  if (!opened) return job.goal;
  return std::move(*opened);
}

bool is_owner_ingress(RequestIngress ingress) {
  switch (ingress) {
    case RequestIngress::desktop_composer:
    case RequestIngress::paired_telegram:
    case RequestIngress::paired_slack:
    case RequestIngress::paired_teams:
    case RequestIngress::paired_email: return true;
    // An ingress added later is refused until it is listed above.
    default: return false;
  }
}

Status seal_owner_job_source(Job& job, const OwnerJobRequest& request, const CredentialSource& credentials) {
  if (!is_owner_ingress(request.ingress))
    return fail("invalid", "only an authenticated desktop or paired-owner ingress may authorize a job");
  // Only the success of loading counts here; the credential's value goes into neither the key nor
  // the job.
  auto credential = credentials();
  if (!credential) return fail("io", "load owner credential: " + credential.error().message);
  const std::string digest = sha256_hex(request.text);
  auto identity = load_device_identity();
  if (!identity) return fail(device_key_error(identity.error()));
  // The job id is bound into the seal, so it must be final before this call; a job renamed
  // afterwards could not be opened.
  auto sealed = seal_job_source(request.text, job_source_associated_data(job.id, digest), *identity);
  if (!sealed) return fail(seal_source_error(sealed.error()));
  // The job is first modified here, after the last step that can fail, so a refused or failed call
  // leaves it unchanged.
  job.authorizationOwnerPrincipal = request.ownerPrincipal;
  job.authorizationBindingGeneration = request.bindingGeneration;
  job.authorizationOriginMessageId = request.originMessageId;
  job.authorizationSourceSha256 = digest;
  job.authorizationSourceSealed = std::move(*sealed);
  return {};
}

}  // namespace orrivel::jobs
