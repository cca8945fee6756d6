// A temporary HOME ready for a rotation: a device identity, full control on in the profile, and
// a librarian index that held the identity file, so the exposure latch is recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/profile.h"
#include "bridge/secure_random.h"
#include "bridge/security_rotation.h"
#include "librarian/index_fixture.h"
#include "support/temp_home.h"

namespace orrivel::rotation_testing {

namespace fsys = std::filesystem;

// Indexing the identity file and then purging it is what records the exposure latch. The purge
// must therefore fail with security_rotation_required, and a purge that succeeded would leave the
// rotation nothing to act on.
inline void expose_identity_in_index(const fsys::path& state_dir) {
  auto db = librarian::testing::open_index();
  librarian::testing::index_file(db, 1, state_dir / "device-identity.json", "{\"privateKey\": \"exposed\"}");
  ::testing::internal::CaptureStderr();
  auto purged = librarian::purge_protected_index_rows(db);
  ::testing::internal::GetCapturedStderr();
  // A fatal assertion returns from this helper only, so the calling test carries on after the
  // failure is recorded.
  ASSERT_FALSE(purged);
  ASSERT_EQ(purged.error().kind, "security_rotation_required");
}

inline void grant_full_control_in_profile() {
  Profile p = load_profile();
  p.fullControlGranted = true;
  p.fullControlGrantedAt = now_iso8601_ms();
  ASSERT_TRUE(write_profile(p));
}

// The preflight the broker would have captured and the owner approved, for the current latch.
inline security_rotation::DeviceRotationPreflight approved(const DeviceIdentity& identity, const std::string& tenant) {
  // The checks here are non-fatal because a fatal assertion cannot be used in a function that
  // returns a value.
  auto latch = librarian::librarian_rotation_latch();
  EXPECT_TRUE(latch);
  security_rotation::DeviceRotationPreflight pf;
  pf.transactionId = uuid_v4();
  pf.tenantId = tenant;
  pf.principalId = "owner-principal";
  pf.oldDeviceId = identity.deviceId;
  pf.oldDeviceSha256 = sha256_hex(identity.deviceId);
  // The latch is an optional inside a result. A failed read or an empty latch gives time 0 instead
  // of a dereference of nothing.
  pf.latchRecordedAt = latch && *latch ? **latch : 0;
  // The proof covers both the latch time and the device id, so a test that changes either must
  // compute it again.
  pf.latchProofSha256 = security_rotation::rotation_latch_proof(pf.latchRecordedAt, identity.deviceId);
  pf.argsSha256 = sha256_hex("{}");
  pf.expiresAtMs = now_ms() + 600'000;
  return pf;
}

// The halt is released before and after each test, so one engaged by a rotation does not reach the
// next test. The identity must exist before it is exposed in the index.
class RotationTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    release_halt();
    auto created = ensure_device_identity();
    ASSERT_TRUE(created) << created.error().message;
    identity = std::move(*created);
    grant_full_control_in_profile();
    expose_identity_in_index(home.state_dir());
  }
  void TearDown() override { release_halt(); }

  fsys::path rotation_dir() const { return home.state_dir() / "security-rotation"; }
  // No journal and an unreadable journal both come back empty, but the unreadable one also fails
  // the test.
  std::optional<RotationJournal> journal() {
    auto j = rotation_journal_io();
    EXPECT_TRUE(j) << j.error().kind << ": " << j.error().message;
    return j ? *j : std::nullopt;
  }

  DeviceIdentity identity;
  std::string tenant = "tenant-" + uuid_v4_simple().substr(0, 12);
};

}  // namespace orrivel::rotation_testing
