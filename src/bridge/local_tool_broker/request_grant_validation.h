// Whether an owner's request grant may authorize a call: every check of the grant against the live
// standing grant, the device identity, the caller's context and the clock, in a fixed order, and
// the freshness of the owner binding it was minted through. Errors are the authorization layer's
// {code, message} records (as ErrorRecord kind and message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/operator_authorization/standing_grant.h"

namespace orrivel::local_tool_broker {

struct ValidatedRequestGrant {
  RequestGrant grant;
  std::string owner_principal;
  SecretBytes target_claim_key;  // 32 bytes
  std::uint32_t use_index = 0;
};

// "hmac:" + 64 hexadecimal digits of either case.
bool is_device_keyed_claim(std::string_view text);
// SHA-256 of the 47-byte target-claim label followed by the device's 32-byte seed.
SecretBytes target_claim_key(const SigningKey& device_key);
// "hmac:" + lower-case hex HMAC-SHA256, under the key, of the label followed by `text`.
std::string device_keyed_target_claim(std::span<const std::uint8_t> key, std::string_view text);

// The checks in their order; the first failure is returned. Steps up to the source digest's shape
// run before the grant lock; from the re-read of the standing grant on, everything runs under it,
// so the grant cannot be revoked, replaced or rotated in between. `use_index` comes from
// request_use_index (dispatch_context.h). The fresh grant's device seed is wiped on every path.
Result<ValidatedRequestGrant> validate_request_grant(const RequestGrant& grant, const StandingGrantHandle& standing,
                                                     std::string_view owner_principal,
                                                     std::string_view binding_generation, std::string_view turn_id,
                                                     const std::optional<std::string>& job_id,
                                                     std::string_view source_message_sha256, std::uint32_t use_index,
                                                     std::uint64_t now_ms);

// The owner binding a channel bridge holds now: who is paired and under which generation.
struct OwnerBinding {
  std::string principal;
  std::string bindingGeneration;
};

// The four bridges' current owner bindings (Telegram, Slack, Teams, e-mail). The default source
// asks each bridge's own reader, per ingress (Telegram, Slack and Teams so far); an ingress
// without a reader has no binding, which refuses its grants. Tests stand in for any answer.
class OwnerBindingSource {
 public:
  virtual ~OwnerBindingSource() = default;
  // None when the channel is disabled or unpaired; an error when the bridge cannot tell.
  virtual Result<std::optional<OwnerBinding>> owner_binding(RequestIngress ingress) const;
};
const OwnerBindingSource& channel_owner_bindings();

// Whether the binding the grant was minted through is still the same principal and generation:
// request_binding_unavailable (the bridge error's kind as message) or request_binding_stale.
Status check_request_binding_fresh(const ValidatedRequestGrant& validated, std::string_view standing_grant_id,
                                   const OwnerBindingSource& bindings = channel_owner_bindings());

}  // namespace orrivel::local_tool_broker
