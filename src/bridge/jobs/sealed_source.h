// The owner's own words of an owner-authorized job, kept only sealed with a key of this device.
//
// Key = SHA-256 of the sealed-state label, one zero byte and the device identity's 32-byte
// Ed25519 seed, derived for every sealing and opening and never stored. The cipher is
// XChaCha20-Poly1305 with a fresh 24-byte nonce; its associated data binds the sealed text to
// one job and one digest: the job-source tag, the job id, a line feed and the digest text exactly
// as the job stores it. Both labels are part of the stored format: changing either makes every
// sealed text on every device unreadable, so they never change.
//
// Errors (kind "invalid" unless noted):
//   "load device key: <identity error code>"
//   "open owner job source: sealed_state_version_invalid" | "...: sealed_state_invalid" |
//   "...: sealed_state_authentication_failed"
//   "decrypted owner job source does not match its authorization digest"
//   "seal owner job source: seal_failed"
//   "only an authenticated desktop or paired-owner ingress may authorize a job"
//   io "load owner credential: <the credential store's message>"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/jobs.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/wizard.h"

namespace orrivel::jobs {

inline constexpr std::string_view kSealedStateKeyLabel = "lumivane-sealed-state-v1";                      // 24 bytes
inline constexpr std::string_view kJobSourceAssociatedDataTag = "lumivane-job-authorization-source-v1\n";  // 37 bytes

// {code, message}; the one code is "seal_failed" ("could not encrypt host state").
struct SealError {
  std::string code{};
  std::string message{};
  bool operator==(const SealError&) const = default;
};

// The tag, the job id, "\n" and the digest text.
std::string job_source_associated_data(std::string_view job_id, std::string_view source_sha256);

// Seals `plaintext` (version 1, a fresh nonce, ciphertext followed by its 16-byte tag).
std::expected<SealedText, SealError> seal_job_source(std::string_view plaintext, std::string_view associated_data,
                                                     const DeviceIdentity& identity);

// The job-creation path's texts for the two failures above.
ErrorRecord device_key_error(const IdentityError& error);
ErrorRecord seal_source_error(const SealError& error);

// The owner's text of a job that carries both a sealed text and a digest; none for any other job.
// The tag is checked over all of it before anything is decrypted. Reads the device identity anew.
Result<std::optional<std::string>> open_owner_job_source(const Job& job);
// The text prompts quote as the job's goal: the opened owner text, or the plain goal of a job with
// nothing sealed. A sealed text that does not open is an error, never the plain goal.
Result<std::string> job_goal_text(const Job& job);

// What a channel runner knows of the owner request that asks for a job.
struct OwnerJobRequest {
  std::string text{};
  RequestIngress ingress = RequestIngress::desktop_composer;
  std::string ownerPrincipal{};
  std::string bindingGeneration{};
  std::string originMessageId{};
};

// desktop_composer and the four paired ingresses.
bool is_owner_ingress(RequestIngress ingress);

// Binds a job that is about to be created to its owner: refuses an ingress that is not an
// owner's (before anything is loaded), needs the owner's account credential, then seals the text
// into the job and sets its owner principal, binding generation, origin message id and digest.
// Gives the job no request grant. Writes nothing.
Status seal_owner_job_source(Job& job, const OwnerJobRequest& request,
                             const CredentialSource& credentials = load_tenant_credential);

}  // namespace orrivel::jobs
