// Shared pieces of the grant tests: a temporary HOME with a device identity, signed records
// built for it, and a stand-in `secret-tool` for the keyring paths that need no real keyring.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/codec.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::grant_testing {

inline constexpr std::uint64_t kNow = 1'750'000'000'000;

inline std::string make_tenant() { return "tenant-" + uuid_v4_simple().substr(0, 12); }

inline StandingGrantRecord signed_grant(const DeviceIdentity& identity, const std::string& tenant,
                                        std::uint64_t generation, std::uint64_t tombstone,
                                        std::optional<std::uint64_t> revoked_at = std::nullopt,
                                        std::uint64_t issued_at = kNow - 1000) {
  StandingGrantRecord r;
  r.tenantId = tenant;
  r.deviceId = identity.deviceId;
  r.grantId = uuid_v4();
  r.generation = generation;
  r.tombstoneGeneration = tombstone;
  r.scopes = default_grant_scopes();
  r.issuedAtMs = issued_at;
  r.revokedAtMs = revoked_at;
  r.signature = sign_with_device_key(identity.signing_key, standing_grant_signing_message(r));
  return r;
}

inline void resign(StandingGrantRecord& r, const DeviceIdentity& identity) {
  r.signature = sign_with_device_key(identity.signing_key, standing_grant_signing_message(r));
}

inline std::filesystem::path grant_path() { return *standing_grant_path(); }

inline void write_owner_only(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600) {
  testing::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

inline void write_grant(const StandingGrantRecord& r) {
  ASSERT_TRUE(standing_grant_dir(grant_path()));
  write_owner_only(grant_path(), *serialize_standing_grant(r));
}

// The keyring secret of a high-water record signed by this device.
inline std::string high_water_secret(const DeviceIdentity& identity, const std::string& tenant, std::uint64_t denied,
                                     std::uint64_t updated_at = kNow - 500) {
  GrantHighWaterRecord r{1, tenant, identity.deviceId, denied, updated_at, {}};
  r.signature = sign_with_device_key(identity.signing_key, grant_high_water_signing_message(r));
  return base64url_encode(serialize_grant_high_water(r));
}

// A stand-in keyring program: every lookup answers `secret` (or "no entry" without one).
inline std::unique_ptr<testing::FakeProgram> fake_keyring(std::optional<std::string> secret = std::nullopt) {
  testing::FakeAnswer answer;
  if (secret) answer.stdout_text = *secret + "\n";
  else answer.exit_code = 1;  // exit 1 with nothing on stderr: no such entry
  return std::make_unique<testing::FakeProgram>("secret-tool", answer);
}

// A temporary HOME whose device identity exists.
class GrantTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto created = ensure_device_identity();
    ASSERT_TRUE(created) << created.error().code << ": " << created.error().message;
    identity = std::move(*created);
  }
  DeviceIdentity identity;
  std::string tenant = make_tenant();
};

}  // namespace orrivel::grant_testing
