// The canonical signing messages of the authorization records, signing with the device key,
// strict verification, and the shape checks that the grant code and the tool dispatcher share.
//
// A message is a sequence of items, each written as its length in bytes (unsigned 64-bit,
// big-endian) followed by its bytes. The first item is the record kind's domain tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/canonical_encoding.h"
#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/records.h"

namespace orrivel {

// Constants of the build, never stored: bytes signed for one kind never verify as another.
inline constexpr std::string_view kStandingGrantDomainTag = "orrivel.operator-authorization/standing-grant/v=2";
inline constexpr std::string_view kRequestGrantDomainTag = "orrivel.operator-authorization/request-grant/v=2";
inline constexpr std::string_view kGrantHighWaterDomainTag = "orrivel.operator-authorization/high-water/v=1";

// The `signature` member is never part of its own message.
std::string standing_grant_signing_message(const StandingGrantRecord& record);
std::string grant_high_water_signing_message(const GrantHighWaterRecord& record);
std::string request_grant_signing_message(const RequestGrant& grant);

// The 64-byte signature in unpadded base64url (86 characters).
std::string sign_with_device_key(const SigningKey& key, std::string_view message);

// Strict verification under the device's own public key (never a key carried in a record):
// unpadded base64url only, 64 bytes, canonical scalar, no small-order point or key. Failures
// carry the caller's code.
Status verify_grant_signature(const DeviceIdentity& identity, std::string_view message, std::string_view signature,
                              std::string_view code);
Status verify_grant_signature(const SigningKey::PublicKey& public_key, std::string_view message,
                              std::string_view signature, std::string_view code);

// The failure record of the grant, request-grant and broker checks: {code, message}.
ErrorRecord authorization_error(std::string_view code, std::string message);
// The same as a failed result.
inline std::unexpected<ErrorRecord> auth_fail(std::string_view code, std::string message) {
  return fail(authorization_error(code, std::move(message)));
}

// 1 to 200 bytes, no surrounding white space, no control character (C0, DEL, C1).
Status check_tenant_id(std::string_view tenant_id);
// 64 characters of 0-9 and a-f.
Status check_device_id(std::string_view device_id);
// Any of the four UUID text forms; the message is the label followed by " id is not a UUID".
Status check_grant_id(std::string_view grant_id, std::string_view label);
// 1 to 160 bytes, otherwise as the tenant id; the message is the label followed by
// " id has an invalid shape".
Status check_request_context_id(std::string_view context_id, std::string_view label);
// At most 6 scopes of 1 to 80 bytes of a-z 0-9 - . : _, strictly ascending.
Status check_scope_set(const std::vector<std::string>& scopes);
// The same, and not empty.
Status check_standing_scopes(const std::vector<std::string>& scopes);

}  // namespace orrivel
