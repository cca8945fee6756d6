// The grant high-water: for each tenant and device, the highest standing-grant generation that has
// been given up, signed with the device key and kept only in the system keyring, so that an
// older active copy of the grant file put back in place no longer verifies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/records.h"

namespace orrivel {

inline constexpr std::string_view kGrantHighWaterServicePrefix = "ai.lumivane.operator-authorization.high-water";
inline constexpr std::string_view kGrantHighWaterAccount = "generation";
// Resolved and validated only; no file is ever written or read at this name.
inline constexpr std::string_view kGrantHighWaterMirrorName = "operator-autonomy-high-water-v1.json";

Result<std::filesystem::path> grant_high_water_path();
// The prefix, ".", and hexadecimal SHA-256 of the tenant id, one zero byte and the device id.
std::string grant_high_water_service(std::string_view tenant_id, std::string_view device_id);
// Two-space-indented JSON, members in declaration order.
std::string serialize_grant_high_water(const GrantHighWaterRecord& record);
Result<GrantHighWaterRecord> parse_grant_high_water(std::string_view text);

// None without a keyring entry; a record only once its binding and signature verified.
Result<std::optional<GrantHighWaterRecord>> read_grant_high_water(std::string_view tenant_id,
                                                                  std::string_view device_id,
                                                                  const DeviceIdentity& identity);
// Raises the high-water to at least `generation` (it never goes down) and reads it back.
Status write_grant_high_water(std::string_view tenant_id, std::string_view device_id, const DeviceIdentity& identity,
                              std::uint64_t generation, std::uint64_t now_ms);

}  // namespace orrivel
