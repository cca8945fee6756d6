/*
 * Exercises the standing grant from the file on disk to a verified handle, on a temporary home
 * with a fake keyring. The tests follow the stages a grant passes through: directory and file
 * rules, strict parsing, field checks, signature, validity in time, and last the signed high-water
 * entry that denies old generations. Most tables start from a valid grant and change one thing, so
 * the error names the rule that was hit. Edits are signed again where a rule other than the
 * signature is meant to answer. Later tests cover an unreachable keyring and the comparison of two
 * handles.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/secure_random.h"
#include "grant_fixture.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using grant_testing::fake_keyring;
using grant_testing::grant_path;
using grant_testing::GrantTest;
using grant_testing::high_water_secret;
using grant_testing::kNow;
using grant_testing::signed_grant;
using grant_testing::write_owner_only;
using testing::read_file;

class StandingGrant : public GrantTest {
 protected:
  // Joins kind and message into one string, with an empty string for success. A file that does not
  // exist also gives the empty string, because that is a successful read without a record.
  std::string read_error() {
    auto r = read_standing_grant_file(grant_path());
    return r ? std::string() : r.error().kind + ": " + r.error().message;
  }
};

TEST_F(StandingGrant, FileRulesRefuseUntrustedFiles) {
  const std::string valid = *serialize_standing_grant(signed_grant(identity, tenant, 1, 0));
  ASSERT_TRUE(standing_grant_dir(grant_path()));
  // The arrangements are stored as functions because they share one path. Run while the table was
  // being built, each would overwrite the file of the one before.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: read
  } cases[] = {
      {"valid", [&] { write_owner_only(grant_path(), valid); }, ""},
      {"mode 0640", [&] { write_owner_only(grant_path(), valid, 0640); },
       "grant_permissions_untrusted: standing grant must be current-user owned with mode 0600"},
      {"symbolic link",
       [&] {
         // The link points to a file that would pass by itself, so the link is the sole ground for
         // refusal.
         write_owner_only(home.path() / "real.json", valid);
         fsys::create_symlink(home.path() / "real.json", grant_path());
       },
       "grant_path_untrusted: standing grant must not be a symbolic link"},
      {"65,536 bytes pass the size rules", [&] { write_owner_only(grant_path(), valid + std::string(65536 - valid.size(), ' ')); },
       ""},
      {"65,537 bytes", [&] { write_owner_only(grant_path(), valid + std::string(65537 - valid.size(), ' ')); },
       "grant_path_untrusted: standing grant must be a bounded regular file"},
      {"an extra member",
       [&] {
         // The ordered parse keeps the members as they were written, so the new document differs
         // from the valid one by the added member alone.
         auto doc = *json::parse_strict_ordered(valid);
         doc["note"] = "x";
         write_owner_only(grant_path(), json::dump_pretty(doc));
       },
       "grant_parse_failed: parse standing grant: unknown field `note`, expected one of `schemaVersion`, `tenantId`, "
       "`deviceId`, `grantId`, `generation`, `tombstoneGeneration`, `basis`, `scopes`, `issuedAtMs`, `revokedAtMs`, "
       "`signature`"},
      {"an unknown basis",
       [&] {
         std::string t = valid;
         // 21 is the length of `explicit_full_control`, so exactly the variant name is swapped. If
         // the text were not found, replace would throw and the case could not pass by accident.
         t.replace(t.find("explicit_full_control"), 21, "implicit_full_control");
         write_owner_only(grant_path(), t);
       },
       "grant_parse_failed: parse standing grant: unknown variant `implicit_full_control`, expected "
       "`explicit_full_control` or `legacy_install_grant`"},
      {"revokedAtMs missing reads as active",
       [&] {
         auto doc = *json::parse_strict_ordered(valid);
         // Absence of this member means the grant has not been revoked, so it is the optional one.
         // The next case removes the signature and shows a required member.
         doc.erase("revokedAtMs");
         write_owner_only(grant_path(), json::dump_pretty(doc));
       },
       ""},
      {"signature missing",
       [&] {
         auto doc = *json::parse_strict_ordered(valid);
         doc.erase("signature");
         write_owner_only(grant_path(), json::dump_pretty(doc));
       },
       "grant_parse_failed: parse standing grant: missing field `signature`"},
  };
  // The two size cases pad the valid document with trailing spaces, which JSON ignores, so the
  // length alone decides: 65,536 bytes are read and one more is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both paths keeps a link or a mode from leaking into the next case. Removing a
    // symbolic link deletes the link and not its target, which is why the target is removed
    // separately, and removing an absent file is no error.
    fsys::remove(grant_path());
    fsys::remove(home.path() / "real.json");
    c.arrange();
    EXPECT_EQ(read_error(), c.error);
  }
  fsys::remove(grant_path());
  // No file is a normal answer, an empty optional, and not an error. Callers decide what a missing
  // grant means.
  EXPECT_EQ(read_standing_grant_file(grant_path()).value(), std::nullopt);

  // Giving a file away needs root, so this part runs only there. The file is written like the
  // valid case, so ownership alone brings about the refusal.
  if (::geteuid() == 0) {
    write_owner_only(grant_path(), valid);
    ASSERT_EQ(::chown(grant_path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_error(), "grant_permissions_untrusted: standing grant must be current-user owned with mode 0600");
  }
}

TEST_F(StandingGrant, DirectoriesMustBeRealAndCanonical) {
  ASSERT_TRUE(standing_grant_dir(grant_path()));
  struct stat st {};
  // lstat looks at the entry itself and would not follow a link. The mask drops the file type bits
  // and leaves the permissions.
  ASSERT_EQ(::lstat((home.state_dir() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // The file name is the right one but the directory is not: a path is accepted by where it lies,
  // not by its name.
  EXPECT_EQ(checked_grant_path(home.state_dir() / "elsewhere" / "operator-autonomy-grant-v1.json").error(),
            (ErrorRecord{"grant_path_untrusted", "standing grant path escaped the canonical storage directory"}));

  // `state` replaced by a link to a real directory: every grant operation refuses.
  fsys::rename(home.state_dir() / "state", home.path() / "real-state");
  fsys::create_symlink(home.path() / "real-state", home.state_dir() / "state");
  const ErrorRecord untrusted{"grant_path_untrusted",
                              "authorization directory " + (home.state_dir() / "state").string() + " is untrusted"};
  EXPECT_EQ(checked_grant_path(grant_path()).error(), untrusted);
  EXPECT_EQ(standing_grant_dir(grant_path()).error(), untrusted);
  auto keyring = fake_keyring();
  // Reading, publishing and revoking report the same directory error as the path helpers.
  // Publishing is given `{}` as its content, and the directory is still what it complains about.
  EXPECT_EQ(read_verified_standing_grant(tenant, kNow).error(), untrusted);
  EXPECT_EQ(publish_standing_grant(grant_path(), "{}", true).error(), untrusted);
  EXPECT_EQ(revoke_standing_grant_checked(tenant, kNow).error(), untrusted);

  // Emptying HOME comes last because the canonical path can no longer be derived afterwards.
  setenv("HOME", "", 1);
  EXPECT_EQ(standing_grant_path().error(),
            (ErrorRecord{"grant_environment_unavailable", "canonical state directory is unavailable"}));
}

TEST_F(StandingGrant, VerificationRunsEveryCheckInOrder) {
  auto keyring = fake_keyring();
  using Edit = std::function<void(StandingGrantRecord&)>;
  // Signs the record again after the edit, so that the signature is valid and the rule under test
  // has to answer. The inner function copies edit because it outlives this call.
  auto signed_edit = [&](Edit edit) {
    return [this, edit](StandingGrantRecord& r) {
      edit(r);
      grant_testing::resign(r, identity);
    };
  };
  // Rows without signed_edit keep the old signature. "another tenant" is one of them and still
  // reports a tenant mismatch, which fixes that check ahead of the signature. The times probe both
  // sides of a limit: issued at kNow passes and kNow + 1 does not, revoked at the issue time
  // passes and one millisecond earlier does not.
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: verifies
    bool allow_revoked = false;
  } cases[] = {
      {"active", [](auto&) {}, ""},
      {"schema 1", signed_edit([](auto& r) { r.schemaVersion = 1; }),
       "grant_schema_unknown: standing grant requires schema version 2"},
      {"tenant with a tab", signed_edit([](auto& r) { r.tenantId = "a\tb"; }), "tenant_invalid: tenant id has an invalid shape"},
      {"grant id not a UUID", signed_edit([](auto& r) { r.grantId = "g"; }), "grant_id_invalid: standing grant id is not a UUID"},
      {"generation 0", signed_edit([](auto& r) { r.generation = 0; r.tombstoneGeneration = 0; }),
       "grant_generation_invalid: standing grant generation/tombstone is not monotonic"},
      {"active with tombstone = generation", signed_edit([](auto& r) { r.tombstoneGeneration = r.generation; }),
       "grant_generation_invalid: standing grant generation/tombstone is not monotonic"},
      {"revoked with tombstone below generation", signed_edit([](auto& r) { r.revokedAtMs = kNow - 10; }),
       "grant_generation_invalid: standing grant generation/tombstone is not monotonic", true},
      {"scopes out of order", signed_edit([](auto& r) { r.scopes = {"routine.local", "routine.external"}; }),
       "grant_scope_invalid: grant scopes must be sorted and unique"},
      {"another tenant", [](auto& r) { r.tenantId = "someone-else"; },
       "grant_tenant_mismatch: standing grant tenant does not match the active tenant"},
      {"another device", signed_edit([](auto& r) { r.deviceId = std::string(64, '0'); }),
       "grant_device_mismatch: standing grant is bound to a different device identity"},
      {"stale signature", [](auto& r) { r.issuedAtMs -= 1; },
       "grant_signature_invalid: grant signature verification failed"},
      {"a signature of padded base64url", [](auto& r) { r.signature += "=="; },
       "grant_signature_invalid: grant signature is not valid base64url"},
      {"scopes beyond schema version 1", signed_edit([](auto& r) { r.scopes = {"routine.external", "routine.local"}; }),
       "grant_scope_invalid: standing grant contains a scope set not defined by schema version 1"},
      {"issued one millisecond after now", signed_edit([](auto& r) { r.issuedAtMs = kNow + 1; }),
       "grant_not_yet_valid: standing grant issue time is in the future"},
      {"issued now", signed_edit([](auto& r) { r.issuedAtMs = kNow; }), ""},
      {"revoked, not allowed",
       signed_edit([](auto& r) { r.revokedAtMs = r.issuedAtMs; r.tombstoneGeneration = r.generation; }),
       "grant_revoked: standing autonomy grant has been revoked"},
      {"revoked, allowed",
       signed_edit([](auto& r) { r.revokedAtMs = r.issuedAtMs; r.tombstoneGeneration = r.generation; }), "", true},
      {"revoked before issue",
       signed_edit([](auto& r) { r.revokedAtMs = r.issuedAtMs - 1; r.tombstoneGeneration = r.generation; }),
       "grant_revocation_invalid: standing grant revocation predates its issue time", true},
      {"legacy basis", signed_edit([](auto& r) { r.basis = GrantBasis::legacy_install_grant; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base record has generation 3 and tombstone 1. An active grant needs a tombstone below
    // its generation, a revoked one needs the two equal, so 3/3 fails while active and 3/1 fails
    // once revoked.
    auto record = signed_grant(identity, tenant, 3, 1);
    c.edit(record);
    auto verified = verify_standing_grant(record, tenant, identity, kNow, c.allow_revoked);
    EXPECT_EQ(verified ? std::string() : verified.error().kind + ": " + verified.error().message, c.error);
    if (verified) {
      // Verification hands back the record unchanged, with nothing normalised on the way.
      EXPECT_EQ(*verified, record);
    }
  }
}

TEST_F(StandingGrant, RollbackAgainstTheHighWater) {
  // The keyring entry denies generations up to and including 5 for this tenant and device.
  auto keyring = fake_keyring(high_water_secret(identity, tenant, 5));
  const std::string rollback = "grant_rollback_detected";
  struct Case {
    std::uint64_t generation;
    bool revoked;
    // An active grant has to be above 5, so 6 passes and 5 does not. A revoked grant may equal 5,
    // since it is the state that the bound records, but a revoked 4 is older and refused.
    std::string code;
  } cases[] = {{5, false, rollback}, {4, false, rollback}, {6, false, ""}, {5, true, ""}, {4, true, rollback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    // Keeps the tombstone within the generation rule, or that earlier check would answer instead:
    // 5/5 for a revoked record, 6/5 for an active one.
    auto record = signed_grant(identity, tenant, c.generation, c.revoked ? c.generation : c.generation - 1,
                               c.revoked ? std::optional<std::uint64_t>(kNow - 1) : std::nullopt);
    auto verified = verify_standing_grant(record, tenant, identity, kNow, true);
    EXPECT_EQ(verified ? std::string() : verified.error().kind, c.code);
  }
  // Generation 5 sits exactly on the bound, so the refusal includes equality.
  auto record = signed_grant(identity, tenant, 5, 4);
  EXPECT_EQ(verify_standing_grant(record, tenant, identity, kNow, true).error().message,
            "standing grant generation is below the device-secure revocation high-water");
}

TEST_F(StandingGrant, TamperedHighWaterEntriesAreRefused) {
  // Produces the secret as it is stored: a record signed with the device key, serialised and put
  // into base64url. With resign set to false the signature chosen by the edit stays in place.
  const auto entry = [&](std::function<void(GrantHighWaterRecord&)> edit, bool resign = true) {
    GrantHighWaterRecord r{1, tenant, identity.deviceId, 7, kNow, {}};
    edit(r);
    if (resign) r.signature = sign_with_device_key(identity.signing_key, grant_high_water_signing_message(r));
    return base64url_encode(serialize_grant_high_water(r));
  };
  const std::string invalid = "grant_high_water_tampered: grant high-water identity or signature is invalid";
  std::string valid = entry([](auto&) {});
  std::string one_char_changed = valid;
  // A change in the middle of the base64url text that still decodes.
  one_char_changed[40] = one_char_changed[40] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string secret;
    std::string error;
  } cases[] = {
      {"valid", valid, ""},
      {"denied 0", entry([](auto& r) { r.deniedThroughGeneration = 0; }), invalid},
      {"another tenant's entry", entry([](auto& r) { r.tenantId = "other"; }), invalid},
      {"unsigned", entry([](auto& r) { r.signature = "AAAA"; }, false), invalid},
      {"one character changed", one_char_changed, "grant_high_water_tampered"},
      {"padded base64url", valid + "=", "grant_high_water_tampered: device-secure grant high-water is not valid base64url"},
      {"an extra member", [&] {
         // The signature "s" is no valid one, yet the unknown field is reported, so parsing comes
         // before the signature check.
         auto doc = *json::parse_strict_ordered(serialize_grant_high_water({1, tenant, identity.deviceId, 7, kNow, "s"}));
         doc["extra"] = true;
         return base64url_encode(json::dump_pretty(doc));
       }(), "grant_high_water_tampered: parse grant high-water: unknown field `extra`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyring = fake_keyring(c.secret);
    auto read = read_grant_high_water(tenant, identity.deviceId, identity);
    std::string got = read ? std::string() : read.error().kind + ": " + read.error().message;
    // Errors are compared as prefixes because some rows give just their beginning. An empty prefix
    // matches anything, so the valid row is decided by the value read below.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    if (c.error.empty()) {
      EXPECT_EQ(read.value()->deniedThroughGeneration, 7u);
    }
  }
}

TEST_F(StandingGrant, KeyringServiceNamesTheTenantAndDevice) {
  // The service name hashes tenant and device with a NUL between them, so the pairs ("ab", "c")
  // and ("a", "bc") give different names. The count of 3 keeps that NUL inside the string.
  EXPECT_EQ(grant_high_water_service("t", "d"),
            "ai.lumivane.operator-authorization.high-water." + sha256_hex(std::string("t\0d", 3)));
  EXPECT_NE(grant_high_water_service("t", "d"), grant_high_water_service("t\0d", ""));
  auto keyring = fake_keyring();
  // A keyring without an entry is a successful read, not an error.
  ASSERT_TRUE(read_grant_high_water(tenant, identity.deviceId, identity));
  auto calls = keyring->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Pins the lookup argument by argument. A different service or account would ask for another
  // entry, and a bound stored under the old name would go unnoticed.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"lookup", "service",
                                                     grant_high_water_service(tenant, identity.deviceId), "account",
                                                     "generation"}));
}

TEST_F(StandingGrant, NoKeyringProgramFailsClosed) {
  // A valid grant is stored first, so that verification gets as far as the keyring.
  grant_testing::write_grant(signed_grant(identity, tenant, 1, 0));
  const char* old_path = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  fsys::create_directories(home.path() / "empty-bin");
  setenv("PATH", (home.path() / "empty-bin").c_str(), 1);
  auto verified = read_verified_standing_grant(tenant, kNow);
  auto high_water = read_grant_high_water(tenant, identity.deviceId, identity);
  // PATH is restored before the assertions, since a failing ASSERT leaves the test at once and
  // would pass the empty PATH on to later tests in this process.
  setenv("PATH", saved.c_str(), 1);
  // A keyring that cannot be asked is an error, unlike one that has no entry. Treating the two
  // alike would drop the rollback bound whenever the program is absent.
  const ErrorRecord unavailable{"grant_high_water_unavailable", "device-secure grant high-water could not be read"};
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), unavailable);
  ASSERT_FALSE(high_water);
  EXPECT_EQ(high_water.error(), unavailable);
}

TEST_F(StandingGrant, HandlesCompareEveryField) {
  auto keyring = fake_keyring();
  grant_testing::write_grant(signed_grant(identity, tenant, 2, 1));
  auto a = read_verified_standing_grant(tenant, kNow);
  ASSERT_TRUE(a) << a.error().message;
  auto b = read_verified_standing_grant(tenant, kNow);
  ASSERT_TRUE(b);
  EXPECT_TRUE(ensure_standing_grant_unchanged(*a, *b));
  EXPECT_EQ(a->signing_key.public_key(), identity.signing_key.public_key());
  // The key is duplicated with clone(), so the first handle keeps its own. The changed handle then
  // differs from the other in one record field, which is enough to make it stale.
  StandingGrantHandle changed{a->record, a->signing_key.clone()};
  changed.record.revokedAtMs = 1;
  EXPECT_EQ(ensure_standing_grant_unchanged(changed, *b).error(),
            (ErrorRecord{"standing_grant_stale", "verified standing-grant handle no longer matches durable state"}));
  // The stored grant is intact here. The tenant asked for is what differs.
  EXPECT_EQ(read_verified_standing_grant("other-tenant", kNow).error().kind, "grant_tenant_mismatch");

  fsys::remove(grant_path());
  EXPECT_EQ(read_verified_standing_grant(tenant, kNow).error(),
            (ErrorRecord{"grant_missing", "standing autonomy grant is missing"}));
  // The grant is already gone at this point, yet the identity error is reported, so the device
  // identity is loaded before a missing grant is noticed.
  fsys::remove(home.state_dir() / "device-identity.json");
  EXPECT_EQ(read_verified_standing_grant(tenant, kNow).error(),
            (ErrorRecord{"device_identity_unavailable", "strict device identity operation failed: io"}));
}

}  // namespace
}  // namespace orrivel
