/*
 * Keeps, for one tenant and device, the generation through which standing grants are denied, as
 * signed JSON held in base64url form in a keyring entry. A read goes from the keyring through
 * decoding and strict parsing to the binding and signature checks, and a failure at any of these
 * stages is an error, distinct from having no entry. A write starts with that same read, keeps the
 * larger generation, signs and stores the new record, then reads it back. The keyring entry is the
 * only state the calls share.
 */
#include "bridge/operator_authorization/high_water.h"

#include <algorithm>

#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"

namespace orrivel {
namespace {

// A name's position here is both its case number in the parser's switch and its slot in the seen
// array, so the order here and the case numbers must change together.
constexpr std::string_view kHighWaterFields[] = {"schemaVersion", "tenantId", "deviceId", "deniedThroughGeneration",
                                        "updatedAtMs", "signature"};

std::unexpected<ErrorRecord> high_water_fail(std::string_view code, std::string message) {
  return fail(authorization_error(code, std::move(message)));
}

}  // namespace

Result<std::filesystem::path> grant_high_water_path() {
  auto data = state_dir();
  if (!data) return fail(error_of_kind("grant_environment_unavailable", "canonical state directory is unavailable"));
  return *data / "state" / kGrantHighWaterMirrorName;
}

std::string grant_high_water_service(std::string_view tenant_id, std::string_view device_id) {
  std::string material;
  material.reserve(tenant_id.size() + 1 + device_id.size());
  material.append(tenant_id);
  // The zero byte marks where the tenant ends: without it, tenant "ab" with device "c" and tenant
  // "a" with device "bc" would hash the same bytes and share one entry.
  material.push_back('\0');
  material.append(device_id);
  return std::string(kGrantHighWaterServicePrefix) + "." + sha256_hex(material);
}

std::string serialize_grant_high_water(const GrantHighWaterRecord& r) {
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = r.schemaVersion;
  doc["tenantId"] = r.tenantId;
  doc["deviceId"] = r.deviceId;
  doc["deniedThroughGeneration"] = r.deniedThroughGeneration;
  doc["updatedAtMs"] = r.updatedAtMs;
  doc["signature"] = r.signature;
  return json::dump_pretty(doc);
}

// Judges shape only: member names, value types and completeness. Whether the values fit the
// tenant, device and signature is decided by read_grant_high_water.
Result<GrantHighWaterRecord> parse_grant_high_water(std::string_view text) {
  auto doc = TRY(json::parse_strict_ordered(text));
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct GrantHighWaterRecord"));
  GrantHighWaterRecord r;
  bool seen[std::size(kHighWaterFields)] = {};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    // For an unknown name the search stops at the end of the table, giving index 6, which has no
    // case and falls to the default. The seen array is therefore indexed only with 0 to 5.
    std::size_t index = std::find(std::begin(kHighWaterFields), std::end(kHighWaterFields), it.key()) - std::begin(kHighWaterFields);
    switch (index) {
      case 0: r.schemaVersion = TRY(json::read_value<std::uint32_t>(v)); break;
      case 1: r.tenantId = TRY(json::read_value<std::string>(v)); break;
      case 2: r.deviceId = TRY(json::read_value<std::string>(v)); break;
      case 3: r.deniedThroughGeneration = TRY(json::read_value<std::uint64_t>(v)); break;
      case 4: r.updatedAtMs = TRY(json::read_value<std::uint64_t>(v)); break;
      case 5: r.signature = TRY(json::read_value<std::string>(v)); break;
      default:
        return fail(json::unknown_field_error(it.key(), {"schemaVersion", "tenantId", "deviceId",
                                                         "deniedThroughGeneration", "updatedAtMs", "signature"}));
    }
    seen[index] = true;
  }
  // When several members are absent, the first one in table order is reported.
  for (std::size_t i = 0; i < std::size(kHighWaterFields); ++i)
    if (!seen[i]) return fail(json::missing_field_error(kHighWaterFields[i]));
  return r;
}

Result<std::optional<GrantHighWaterRecord>> read_grant_high_water(std::string_view tenant_id,
                                                                  std::string_view device_id,
                                                                  const DeviceIdentity& identity) {
  auto secret = keyring_lookup_optional(grant_high_water_service(tenant_id, device_id), kGrantHighWaterAccount);
  // Two levels of absence: an outer failure means the keyring could not be read, while an empty
  // inner value means there is no entry. Merging them would let an unreadable keyring pass for a
  // grant never given up.
  if (!secret) return high_water_fail("grant_high_water_unavailable", "device-secure grant high-water could not be read");
  if (!*secret) return std::optional<GrantHighWaterRecord>();
  auto bytes = base64url_decode(**secret);
  if (!bytes) return high_water_fail("grant_high_water_tampered", "device-secure grant high-water is not valid base64url");
  auto record = parse_grant_high_water(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return fail(error_of_kind("grant_high_water_tampered", "parse grant high-water: " + record.error().message));
  // Comparing the ids refuses a properly signed record copied from another tenant's or device's
  // entry. The signature is checked last, and only if the plain comparisons hold; a generation of
  // 0 is refused because it would deny nothing.
  bool bound = record->schemaVersion == 1 && record->tenantId == tenant_id && record->deviceId == device_id &&
               record->deniedThroughGeneration >= 1 &&
               verify_grant_signature(identity, grant_high_water_signing_message(*record), record->signature,
                                      "grant_high_water_tampered");
  if (!bound) return high_water_fail("grant_high_water_tampered", "grant high-water identity or signature is invalid");
  return std::optional<GrantHighWaterRecord>(std::move(*record));
}

Status write_grant_high_water(std::string_view tenant_id, std::string_view device_id, const DeviceIdentity& identity,
                              std::uint64_t generation, std::uint64_t now_ms) {
  // The path is resolved and checked before the keyring is touched, so a failure here leaves the
  // stored high-water as it was.
  auto mirror = TRY(grant_high_water_path());
  TRY(checked_grant_path(mirror));
  // An entry that fails verification ends the write, so a damaged record is reported and not
  // replaced by a lower one.
  auto existing = TRY(read_grant_high_water(tenant_id, device_id, identity));
  // With 7 stored and 5 requested, 7 is kept and only the time and signature are renewed; with
  // nothing stored, 5 is written.
  std::uint64_t denied = std::max(existing ? existing->deniedThroughGeneration : 0, generation);
  GrantHighWaterRecord record{1, std::string(tenant_id), std::string(device_id), denied, now_ms, {}};
  record.signature = sign_with_device_key(identity.signing_key, grant_high_water_signing_message(record));
  std::string secret = base64url_encode(serialize_grant_high_water(record));
  if (!keyring_store(grant_high_water_service(tenant_id, device_id), kGrantHighWaterAccount, secret))
    return high_water_fail("grant_high_water_write_failed", "device-secure grant high-water could not be persisted");
  // The read-back repeats the full verification, so success means the stored entry parses, is
  // bound to this pair and carries a valid signature.
  auto back = TRY(read_grant_high_water(tenant_id, device_id, identity));
  if (!back) return high_water_fail("grant_high_water_write_failed", "grant high-water disappeared after publication");
  if (back->deniedThroughGeneration < denied)
    return high_water_fail("grant_high_water_write_failed", "grant high-water read-back regressed");
  return {};
}

}  // namespace orrivel
