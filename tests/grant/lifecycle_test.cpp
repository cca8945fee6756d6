// The grant's life against the real Secret Service of the test session.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/operator_authorization/consent.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/profile.h"
#include "grant_fixture.h"
#include "support/keyring.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using grant_testing::grant_path;
using grant_testing::kNow;
using grant_testing::signed_grant;
using grant_testing::write_grant;
using grant_testing::write_owner_only;
using testing::read_file;

// Fixture for tests that need both halves of a grant's state: the grant file and profile under the
// temporary home, and the high-water in the session keyring, filed under a service name built from
// tenant and device id. Removing or restoring the file therefore leaves the high-water as it was,
// which several tests rely on.
class Lifecycle : public grant_testing::GrantTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    GrantTest::SetUp();
  }
  void TearDown() override {
    // The keyring outlives the temporary HOME; leave nothing behind in it.
    (void)keyring_delete(grant_high_water_service(tenant, identity.deviceId), kGrantHighWaterAccount);
    release_halt();
  }

  TenantCredential credential() const { return {tenant, "test-token"}; }

  // An absent entry and a failed read both come back as nullopt, but the failed read also fails
  // the test, so in a passing test nullopt means that no high-water is stored.
  std::optional<GrantHighWaterRecord> high_water() {
    auto read = read_grant_high_water(tenant, identity.deviceId, identity);
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : std::nullopt;
  }

  // Reads the record by path alone, with no tenant or time to check it against, so it also returns
  // revoked grants that read_verified_standing_grant refuses.
  StandingGrantRecord on_disk() { return read_standing_grant_file(grant_path()).value().value(); }

  // Sorted because directory_iterator promises no order. Comparing the result with a single name
  // also shows that no temporary or archive file was left beside the grant.
  std::vector<std::string> state_entries() {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(home.state_dir() / "state")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Each stage starts from the file and keyring state the stage before left, so their order matters.
// The generations run 1, revoked with high-water 1, then 2, revoked with high-water 2, then 3.
TEST_F(Lifecycle, MintRevokeRollbackAndReenable) {
  // Full control on: a first grant is minted and published.
  auto on = set_full_control(credential(), true, kNow);
  ASSERT_TRUE(on) << on.error().kind << ": " << on.error().message;
  ASSERT_TRUE(on->grant);
  const StandingGrantRecord first = *on->grant;
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.tombstoneGeneration, 0u);
  EXPECT_EQ(first.basis, GrantBasis::explicit_full_control);
  EXPECT_EQ(first.scopes, default_grant_scopes());
  EXPECT_EQ(first.issuedAtMs, kNow);
  EXPECT_EQ(first.tenantId, tenant);
  EXPECT_EQ(first.deviceId, identity.deviceId);
  EXPECT_EQ(on_disk(), first);
  EXPECT_EQ(state_entries(), std::vector<std::string>{"operator-autonomy-grant-v1.json"});
  struct stat st {};
  ASSERT_EQ(::stat(grant_path().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so a stray special bit fails the check
  // as well as a wider permission.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(load_profile().fullControlGranted, true);
  // Minting stores no high-water; the first entry appears with the first revocation.
  EXPECT_EQ(high_water(), std::nullopt);

  auto verified = read_verified_standing_grant(tenant, kNow + 1);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->record, first);

  // On again changes nothing.
  const std::string active_copy = read_file(grant_path());
  // The later time would show up as a new issuedAtMs if the grant were minted again, so equal
  // bytes prove that the live grant was kept.
  ASSERT_TRUE(set_full_control(credential(), true, kNow + 2));
  EXPECT_EQ(read_file(grant_path()), active_copy);

  // Off: the high-water rises to the generation, then the revoked grant is published.
  auto off = set_full_control(credential(), false, kNow + 10);
  ASSERT_TRUE(off) << off.error().kind << ": " << off.error().message;
  // The halt is for withdrawals that fail; one that completes leaves it released.
  EXPECT_FALSE(is_halted());
  EXPECT_EQ(load_profile().fullControlGranted, false);
  auto revoked = on_disk();
  EXPECT_EQ(revoked.revokedAtMs, kNow + 10);
  // The tombstone takes the larger of the grant's generation and its old tombstone, here max(1, 0)
  // = 1. The grant id stays, as this is the same grant marked revoked.
  EXPECT_EQ(revoked.tombstoneGeneration, 1u);
  EXPECT_EQ(revoked.grantId, first.grantId);
  auto denied = high_water();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->deniedThroughGeneration, 1u);
  EXPECT_EQ(denied->updatedAtMs, kNow + 10);
  EXPECT_EQ(read_verified_standing_grant(tenant, kNow + 11).error().kind, "grant_revoked");

  // Revoking again writes nothing, neither the file nor the keyring.
  const std::string revoked_copy = read_file(grant_path());
  auto again = revoke_standing_grant_checked(tenant, kNow + 20);
  ASSERT_TRUE(again) << again.error().message;
  // A false value inside a successful result means there was nothing left to revoke; it is not an
  // error.
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(grant_path()), revoked_copy);
  EXPECT_EQ(high_water()->updatedAtMs, kNow + 10);

  // The old active copy put back is a rollback.
  write_owner_only(grant_path(), active_copy);
  auto rolled_back = read_verified_standing_grant(tenant, kNow + 21);
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error(), (ErrorRecord{"grant_rollback_detected",
                                              "standing grant generation is below the device-secure revocation "
                                              "high-water"}));

  // On again from the revoked grant: a new grant above the high-water.
  write_owner_only(grant_path(), revoked_copy);
  auto back_on = set_full_control(credential(), true, kNow + 30);
  ASSERT_TRUE(back_on) << back_on.error().kind << ": " << back_on.error().message;
  const StandingGrantRecord second = *back_on->grant;
  // One above the high-water of 1. The tombstone carries the denied generation forward into the
  // new grant.
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(second.tombstoneGeneration, 1u);
  EXPECT_NE(second.grantId, first.grantId);
  EXPECT_EQ(second.issuedAtMs, kNow + 30);
  EXPECT_EQ(read_verified_standing_grant(tenant, kNow + 31).value().record, second);

  // A second round keeps climbing.
  ASSERT_TRUE(set_full_control(credential(), false, kNow + 40));
  EXPECT_EQ(high_water()->deniedThroughGeneration, 2u);
  auto third = set_full_control(credential(), true, kNow + 50);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->grant->generation, 3u);
  EXPECT_EQ(third->grant->tombstoneGeneration, 2u);
  EXPECT_EQ(state_entries(), std::vector<std::string>{"operator-autonomy-grant-v1.json"});
}

// A grant whose choice the profile could not record is taken back: the two never disagree.
TEST_F(Lifecycle, AProfileThatCannotBeWrittenTakesTheNewGrantBack) {
  const fsys::path profile = home.state_dir() / "profile.json";
  // A directory at the profile's path makes the write fail even for root, which permission bits
  // would not.
  fsys::create_directories(profile);  // every write of the profile fails
  auto on = set_full_control(credential(), true, kNow);
  ASSERT_FALSE(on);
  // The caller gets the profile's error, although a revocation ran after it. The grant is
  // published before the profile is written, so the failure has to be undone by revoking at the
  // same kNow.
  EXPECT_EQ(on.error().kind, "io");
  EXPECT_EQ(on_disk().revokedAtMs, kNow);
  EXPECT_FALSE(read_verified_standing_grant(tenant, kNow + 1));
  // Taking the grant back succeeded, so no halt is needed.
  EXPECT_FALSE(is_halted());

  // Once the profile can be written, full control comes on with both in step.
  fsys::remove(profile);
  auto again = set_full_control(credential(), true, kNow + 5);
  ASSERT_TRUE(again) << again.error().kind << ": " << again.error().message;
  EXPECT_TRUE(read_verified_standing_grant(tenant, kNow + 6));
  EXPECT_EQ(load_profile().fullControlGranted, true);

  // A profile that already shows full control on agrees with the live grant: a failed rewrite
  // of it takes nothing back.
  if (::geteuid() != 0) {
    const std::string live = read_file(grant_path());
    ::chmod(home.state_dir().c_str(), 0500);  // the profile stays readable, no longer replaceable
    // Only the directory holding the profile is read-only; the state directory below it stays
    // writable. A take-back could thus still rewrite the grant, which gives the unchanged bytes
    // below their meaning.
    auto failed = set_full_control(credential(), true, kNow + 7);
    ::chmod(home.state_dir().c_str(), 0700);
    // Asserted only after the mode is restored, since an early return would leave the directory
    // unwritable for the clean-up.
    ASSERT_FALSE(failed);
    EXPECT_EQ(read_file(grant_path()), live);
    EXPECT_TRUE(read_verified_standing_grant(tenant, kNow + 8));
  }
}

// Deleting the file does not reset the count: the high-water of 1 survives in the keyring, so the
// next mint takes 1 + 1 = 2. A grant starting again at 1 would be refused as a rollback at once.
TEST_F(Lifecycle, AFirstGrantAfterARemovedOneStartsAboveTheHighWater) {
  ASSERT_TRUE(set_full_control(credential(), true, kNow));
  ASSERT_TRUE(set_full_control(credential(), false, kNow + 1));
  fsys::remove(grant_path());
  auto on = set_full_control(credential(), true, kNow + 2);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->grant->generation, 2u);
  EXPECT_EQ(on->grant->tombstoneGeneration, 1u);
  EXPECT_TRUE(read_verified_standing_grant(tenant, kNow + 3));
}

TEST_F(Lifecycle, GrantsOfAnotherTenantOrDeviceAreArchivedOnTheWayIn) {
  const std::string other_tenant = grant_testing::make_tenant();
  struct Case {
    std::string grant_tenant;
    std::string grant_device;
    bool same_tenant;
  } cases[] = {{other_tenant, identity.deviceId, false}, {tenant, std::string(64, 'e'), true}};
  for (const auto& c : cases) {
    fsys::remove(grant_path());
    auto foreign = signed_grant(identity, c.grant_tenant, 9, 8);
    // The device id is changed after signing, so in the second case the signature no longer fits.
    // Archiving must come before verification, or such a grant would block full control.
    foreign.deviceId = c.grant_device;
    write_grant(foreign);
    auto on = set_full_control(credential(), true, kNow);
    ASSERT_TRUE(on) << on.error().kind << ": " << on.error().message;
    ASSERT_TRUE(on->archived);
    EXPECT_EQ(on->archived->tenantId, c.grant_tenant);
    EXPECT_EQ(on->archived->sameTenant, c.same_tenant);
    EXPECT_TRUE(fsys::exists(on->archived->archivePath));
    EXPECT_EQ(on->grant->tenantId, tenant);
    // The foreign grant's generation 9 is not carried over. This tenant has no high-water on this
    // device, so counting starts at 1.
    EXPECT_EQ(on->grant->generation, 1u);
    EXPECT_TRUE(read_verified_standing_grant(tenant, kNow + 1));
  }
}

TEST_F(Lifecycle, HighWaterNeverGoesDown) {
  ASSERT_TRUE(standing_grant_dir(grant_path()));
  ASSERT_TRUE(write_grant_high_water(tenant, identity.deviceId, identity, 7, kNow));
  // A lower value is merged, not refused: max(7, 3) keeps 7, while the update time still moves to
  // kNow + 5.
  ASSERT_TRUE(write_grant_high_water(tenant, identity.deviceId, identity, 3, kNow + 5));
  auto record = high_water();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->deniedThroughGeneration, 7u);
  EXPECT_EQ(record->updatedAtMs, kNow + 5);

  // Another tenant's entry copied under this tenant's service does not verify.
  const std::string other = grant_testing::make_tenant();
  ASSERT_TRUE(write_grant_high_water(other, identity.deviceId, identity, 2, kNow));
  auto copied = keyring_lookup_optional(grant_high_water_service(other, identity.deviceId), kGrantHighWaterAccount);
  ASSERT_TRUE(copied && *copied);
  // The copied secret was properly signed with this device's key, but for the other tenant. The
  // read has to compare the identity in the entry with the one asked for, not just check the
  // signature.
  ASSERT_TRUE(keyring_store(grant_high_water_service(tenant, identity.deviceId), kGrantHighWaterAccount, **copied));
  EXPECT_EQ(read_grant_high_water(tenant, identity.deviceId, identity).error(),
            (ErrorRecord{"grant_high_water_tampered", "grant high-water identity or signature is invalid"}));
  (void)keyring_delete(grant_high_water_service(other, identity.deviceId), kGrantHighWaterAccount);
}

// A derived request depends on the standing grant twice: through the handle it is derived with and
// through the grant id its parent names. Both must fail once the grant has been replaced.
TEST_F(Lifecycle, DerivationStopsAfterRevokeAndReenable) {
  ASSERT_TRUE(set_full_control(credential(), true, kNow));
  auto handle = read_verified_standing_grant(tenant, kNow);
  ASSERT_TRUE(handle);
  RequestGrant parent;
  parent.requestGrantId = uuid_v4();
  parent.tenantId = tenant;
  parent.deviceId = identity.deviceId;
  parent.ownerPrincipalClaim = "hmac:" + std::string(64, 'a');
  parent.bindingGeneration = handle->record.grantId;
  // A parent that names itself as root is the top of its chain.
  parent.rootGrantId = parent.requestGrantId;
  parent.turnId = "turn";
  parent.standingGrantId = handle->record.grantId;
  parent.sourceMessageSha256 = std::string(64, '0');
  parent.issuedAtMs = kNow;
  parent.expiresAtMs = kNow + 60'000;
  parent.useLimit = 2;
  // Signed last, because the signature covers the message built from the fields above; a later
  // change to a signed field would invalidate it.
  parent.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(parent));
  // Shows that the parent is good while its grant lives, so the refusals below come from the
  // replacement alone.
  ASSERT_TRUE(derive_request_grant(*handle, parent, "job", 1, kNow + 1));

  ASSERT_TRUE(set_full_control(credential(), false, kNow + 2));
  ASSERT_TRUE(set_full_control(credential(), true, kNow + 3));
  // With the old handle the standing grant is stale; with a fresh one the parent names the old id.
  EXPECT_EQ(derive_request_grant(*handle, parent, "job", 1, kNow + 4).error().kind, "standing_grant_stale");
  auto fresh = read_verified_standing_grant(tenant, kNow + 4);
  ASSERT_TRUE(fresh);
  // At kNow + 4 the parent is far from its expiry at kNow + 60,000, so the mismatched standing
  // grant id is what refuses it.
  EXPECT_EQ(derive_request_grant(*fresh, parent, "job", 1, kNow + 4).error(),
            (ErrorRecord{"request_derivation_invalid", "derived request grant does not match the live standing grant"}));
}

}  // namespace
}  // namespace orrivel
