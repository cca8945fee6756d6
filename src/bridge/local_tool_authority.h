// The local tool authority: a short-lived, device-bound record of which tenant and which device
// stand behind a governed action, issued after the control plane confirmed the account's bearer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/billing.h"
#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/wizard.h"

namespace orrivel::local_tool_authority {

// Valid for 300,000 ms from authenticated_at_ms; never cached or reused. The six named fields are
// the record (in this order when serialised: tenant_id, actor_id, device_id, authenticated_at_ms,
// expires_at_ms, session_assertion_sha256); the tenant's ledger privacy key travels with it in
// memory only, zeroed when the value is released.
struct LocalToolAuthority {
  std::string tenant_id;
  std::string actor_id;  // "desktop-device:" + device_id
  std::string device_id;
  std::string session_assertion_sha256;
  std::uint64_t authenticated_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  SecretBytes ledger_key;  // the broker key: 32 bytes
};

inline constexpr std::uint64_t kAuthorityLifetimeMs = 300'000;
inline constexpr std::size_t kMaxControlPlaneBody = 65'536;
inline constexpr std::string_view kBillingStatusPath = "/api/orrivel/billing/status";

// The purpose an issuance is audited under. Issuance here is always agent_session_inference.
enum class AuthorityPurpose { local_tool, agent_session_inference };

// Where the exchange goes and where the account credential comes from. The defaults are the
// application's: the maker's web service origin (billing.h), the system's trusted roots, the
// tenant credential store and the wall clock. Tests replace them to reach a loopback control plane.
struct AuthoritySources {
  CredentialSource credential_store = load_tenant_credential;
  std::function<Result<std::string>()> origin = maker_service_origin;
  std::optional<std::string> ca_pem;   // trust only this authority (PEM) instead of the system's
  std::vector<std::string> resolve;    // "host:port:address" pins for the client
  std::function<std::uint64_t()> clock;  // empty: the wall clock
};

// A fresh authority for the account and this device, after the control plane confirmed the
// bearer over HTTPS (no proxy, no redirects, 5 s to connect, 10 s in all, at most 65,536 bytes of
// body) and the device identity matched its signing key. Every outcome but a failed worker is
// audited once ("agent.agent_session_authority.issued" / ".denied"). Errors, by step:
// authority_unavailable "native authority task failed" (not audited); credential_unavailable
// "wizard authority credential load failed: " + the store error's kind; device_identity_unavailable
// "strict device identity load failed: " + the identity error's code; the rotation gate's errors;
// credential_invalid "desktop tenant bearer has an invalid shape"; authority_unavailable "build
// fixed-origin TLS client: ...", "control-plane validation request failed: ...", "read
// control-plane validation response: ..."; authority_rejected "control-plane validation response
// exceeds the size limit", "control-plane bearer validation returned HTTP <status>", "parse
// control-plane validation response: ...", "control plane omitted tenant identity";
// tenant_mismatch "secure credential and control-plane tenant differ"; device_identity_mismatch
// "device identity does not match its signing key"; authority_audit_unavailable "persist
// authority decision audit: " + the audit error's text (replacing any result). A credential loaded
// from the store is kept in the authority identity cache (audit.h) for later issuances.
Result<LocalToolAuthority> issue_local_tool_authority();
Result<LocalToolAuthority> issue_local_tool_authority(const AuthoritySources& sources);

// 16 to 1,024 bytes without any Unicode White_Space character; else credential_invalid.
Status check_bearer_shape(std::string_view bearer);

// The reply judged: the size first, then a status of exactly 200, then one BillingStatus record
// (nesting at most 128 levels, nothing but white space after it).
Result<BillingStatus> validate_control_plane_bearer(std::uint16_t status, std::string_view body);

// The checks of the reply against the credential and the device, and the authority they give:
// bearer shape, the reply's tenant present, the credential's tenant 1 to 200 bytes without white
// space at either end and equal to the reply's byte for byte, the device id and public-key text
// derived from the signing key; then the assertion keyed with the tenant's ledger privacy key.
Result<LocalToolAuthority> check_authority_identity(std::string_view tenant_id, std::string_view bearer,
                                                    const BillingStatus& reply, const DeviceIdentity& device,
                                                    std::uint64_t now_ms);

// The six length-prefixed items (8-byte big-endian lengths) keyed into session_assertion_sha256:
// the 42-byte assertion label, tenant, actor, device, authenticated_at_ms in decimal, bearer.
std::string authority_assertion(std::string_view tenant_id, std::string_view actor_id, std::string_view device_id,
                                std::uint64_t authenticated_at_ms, std::string_view bearer);

// Writes the issued or denied audit event of `purpose` and gives the result back, or
// authority_audit_unavailable in its place when the event cannot be written.
Result<LocalToolAuthority> decide_local_tool_authority(Result<LocalToolAuthority> result, AuthorityPurpose purpose);

}  // namespace orrivel::local_tool_authority
