/*
 * Exercises how a standing grant is serialized, published, revoked, re-enabled and archived, and
 * then how set_full_control ties those steps to the profile and the halt. The Publication tests
 * call the lower functions directly; the Consent tests mostly go through set_full_control and
 * check what remains when one of its steps fails. A fake keyring, held in a local while it is
 * needed, replaces the device's secure storage: given a secret it presents a chosen high-water,
 * and given none its lookups find nothing and its stores fail. The grant file, profile and halt
 * are the shared state, so the checks look at all three for partial results.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/consent.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/profile.h"
#include "grant_fixture.h"
#include "lib/core/commands.h"
#include "support/fake_program.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using grant_testing::fake_keyring;
using grant_testing::grant_path;
using grant_testing::GrantTest;
using grant_testing::high_water_secret;
using grant_testing::kNow;
using grant_testing::signed_grant;
using grant_testing::write_grant;
using testing::read_file;

// Sorted because directory_iterator promises no order. Tests compare the whole list, so a leftover
// temporary file shows up as an extra name.
std::vector<std::string> state_entries(const fsys::path& state) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(state)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Publication : public GrantTest {
 protected:
  fsys::path state() const { return home.state_dir() / "state"; }
};

TEST_F(Publication, SerializedLayoutAndBound) {
  auto record = signed_grant(identity, tenant, 1, 0);
  const std::string text = *serialize_standing_grant(record);
  // Pins the exact text: two-space indent, schema version first, tenant next. A change of layout
  // fails here even if parsing still accepts it.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"tenantId\": \"" + tenant + "\",")) << text;
  EXPECT_NE(text.find("\"scopes\": [\n    \"routine.local\"\n  ],"), std::string::npos) << text;
  // An unset revocation time is written as null, not left out.
  EXPECT_NE(text.find("\"revokedAtMs\": null,"), std::string::npos);
  EXPECT_EQ(*parse_standing_grant(text), record);

  // The bound is on the serialized bytes: find the tenant length that lands exactly on 65,537.
  auto big = record;
  big.tenantId = "";
  // With an empty tenant the size is the fixed overhead. Each added 't' is one unescaped ASCII
  // byte, so 65537 - base of them give exactly 65,537 bytes, one too many.
  const std::size_t base = serialize_standing_grant(big)->size();
  big.tenantId = std::string(65537 - base, 't');
  EXPECT_EQ(serialize_standing_grant(big).error(),
            (ErrorRecord{"grant_serialize_failed", "standing grant exceeds its storage bound"}));
  // One byte less gives 65,536, the largest size accepted.
  big.tenantId.pop_back();
  EXPECT_TRUE(serialize_standing_grant(big));
}

TEST_F(Publication, PublishWithoutReplaceLeavesAnExistingFileAlone) {
  ASSERT_TRUE(standing_grant_dir(grant_path()));
  const std::string old_bytes = *serialize_standing_grant(signed_grant(identity, tenant, 1, 0));
  auto first = publish_standing_grant(grant_path(), old_bytes, false);
  ASSERT_TRUE(first) << first.error().message;
  // True means that this call put the file in place; false, as below, means that a file was
  // already there and was kept. Neither is an error.
  EXPECT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(grant_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  // A link count of 2 would mean that a temporary name still points at the published file.
  EXPECT_EQ(st.st_nlink, 1u);

  // Publishing takes the bytes as they are and does not parse them, so plain text is enough to
  // tell the writes apart.
  auto second = publish_standing_grant(grant_path(), "other bytes", false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(grant_path()), old_bytes);
  EXPECT_EQ(state_entries(state()), std::vector<std::string>{"operator-autonomy-grant-v1.json"});

  auto replaced = publish_standing_grant(grant_path(), "new bytes", true);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(read_file(grant_path()), "new bytes");
  EXPECT_EQ(state_entries(state()), std::vector<std::string>{"operator-autonomy-grant-v1.json"});

  EXPECT_EQ(publish_standing_grant("operator-autonomy-grant-v1.json", "x", true).error(),
            (ErrorRecord{"grant_path_untrusted", "standing grant path has no parent"}));
  // This path has a parent, but the home itself is not the state directory, and the file name
  // alone does not make the path acceptable.
  EXPECT_EQ(publish_standing_grant(home.path() / "operator-autonomy-grant-v1.json", "x", true).error().kind,
            "grant_path_untrusted");
}

TEST_F(Publication, PublishFailuresNameTheirStepAndLeaveNoTemporaryFile) {
  ASSERT_TRUE(standing_grant_dir(grant_path()));
  // A directory at the path cannot be replaced by a file.
  fsys::create_directory(grant_path());
  auto failed = publish_standing_grant(grant_path(), "bytes", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "grant_io_failed");
  EXPECT_TRUE(failed.error().message.starts_with("replace standing grant: ")) << failed.error().message;
  // The one entry left is the directory made above, so the temporary file was removed on the
  // failure path.
  EXPECT_EQ(state_entries(state()), std::vector<std::string>{"operator-autonomy-grant-v1.json"});
}

TEST_F(Publication, RevokeAndReenableNeedAReadableGrant) {
  auto keyring = fake_keyring();
  EXPECT_EQ(revoke_standing_grant_checked(tenant, kNow).error(),
            (ErrorRecord{"grant_missing", "standing autonomy grant is missing"}));
  EXPECT_EQ(reenable_standing_grant(tenant, kNow).error().kind, "grant_missing");
  // There is still no grant file, so getting tenant_invalid instead of grant_missing shows that
  // the tenant is checked before the file is read.
  EXPECT_EQ(revoke_standing_grant_checked(" bad", kNow).error().kind, "tenant_invalid");

  // Verification comes first: a grant issued after `now` is not revoked.
  write_grant(signed_grant(identity, tenant, 1, 0, std::nullopt, kNow + 5));
  EXPECT_EQ(revoke_standing_grant_checked(tenant, kNow).error().kind, "grant_not_yet_valid");

  // Re-enabling an active grant returns it and writes nothing.
  auto active = signed_grant(identity, tenant, 4, 3);
  write_grant(active);
  const std::string before = read_file(grant_path());
  // Counted before the call because the fake keeps a running total; the difference shows what this
  // one call did.
  const auto calls_before = keyring->call_count();
  EXPECT_EQ(reenable_standing_grant(tenant, kNow).value(), active);
  EXPECT_EQ(read_file(grant_path()), before);
  EXPECT_EQ(keyring->call_count(), calls_before + 1);  // the verification's lookup, and no store
}

// A revocation killed between its high-water raise and its publication leaves a live grant at
// the high-water. Run again from within the same window, it finishes; a raise older than the
// window, a high-water above the grant, or a plain revocation still see a rollback.
TEST_F(Publication, ARevocationRunAgainFinishesOnlyItsOwnRaise) {
  const std::string rollback = "grant_rollback_detected";
  // An empty code marks the case expected to succeed. A missing since selects the plain
  // revocation, which has no window.
  struct Case {
    const char* name;
    std::uint64_t high_water;
    std::optional<std::uint64_t> since;
    std::string code;
  } cases[] = {
      {"raised within the window", 5, kNow - 1000, ""},
      {"raised before the window", 5, kNow - 400, rollback},
      {"a high-water above the grant", 6, kNow - 1000, rollback},
      {"a plain revocation", 5, std::nullopt, rollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raise is stamped kNow - 500. A window opening at kNow - 1000 contains it; one opening at
    // kNow - 400 starts too late and does not.
    auto keyring = fake_keyring(high_water_secret(identity, tenant, c.high_water, kNow - 500));
    write_grant(signed_grant(identity, tenant, 5, 4));
    const std::string before = read_file(grant_path());
    // These two revocations work under a lock the caller already holds and take it as an argument.
    // It is scoped to one pass of the loop, because a second lock on the same thread aborts.
    GrantLock lock;
    auto revoked = c.since ? revoke_standing_grant_again(lock, tenant, kNow, *c.since)
                           : revoke_standing_grant(lock, tenant, kNow);
    if (!c.code.empty()) {
      EXPECT_EQ(revoked.error().kind, c.code);
      // A refused revocation must leave the grant byte for byte as it was.
      EXPECT_EQ(read_file(grant_path()), before);
      continue;
    }
    ASSERT_TRUE(revoked) << revoked.error().kind << ": " << revoked.error().message;
    EXPECT_TRUE(*revoked);
    auto back = read_standing_grant_file(grant_path());
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->revokedAtMs, kNow);
    // The tombstone is max(5, 4) = 5, equal to the high-water that the interrupted run had already
    // raised.
    EXPECT_EQ((*back)->tombstoneGeneration, 5u);
  }
}

TEST_F(Publication, ReenablingGoesAboveTheHighWater) {
  {
    auto keyring = fake_keyring(high_water_secret(identity, tenant, 7));
    auto revoked = signed_grant(identity, tenant, 7, 7, kNow - 100);
    write_grant(revoked);
    auto fresh = reenable_standing_grant(tenant, kNow);
    ASSERT_TRUE(fresh) << fresh.error().message;
    // One above the high-water and the revoked generation, both 7 here. The new grant gets its own
    // id and issue time and does not revive the old one.
    EXPECT_EQ(fresh->generation, 8u);
    EXPECT_EQ(fresh->tombstoneGeneration, 7u);
    EXPECT_NE(fresh->grantId, revoked.grantId);
    EXPECT_EQ(fresh->issuedAtMs, kNow);
    EXPECT_EQ(fresh->revokedAtMs, std::nullopt);
    EXPECT_EQ(fresh->basis, GrantBasis::explicit_full_control);
    EXPECT_EQ(*read_standing_grant_file(grant_path()).value(), *fresh);
    // A tombstone records the larger of the old generation and the old tombstone.
  }
  {
    auto keyring = fake_keyring();
    write_grant(signed_grant(identity, tenant, 3, 3, kNow - 100));
    auto fresh = reenable_standing_grant(tenant, kNow);
    ASSERT_TRUE(fresh);
    // With no high-water stored, the revoked file alone sets the floor: generation and tombstone
    // are both 3, so the next is 4.
    EXPECT_EQ(fresh->generation, 4u);
    EXPECT_EQ(fresh->tombstoneGeneration, 3u);
  }
  {
    // A revoked grant older than the high-water is a rolled-back copy, refused before re-enabling.
    auto keyring = fake_keyring(high_water_secret(identity, tenant, 7));
    write_grant(signed_grant(identity, tenant, 3, 3, kNow - 100));
    EXPECT_EQ(reenable_standing_grant(tenant, kNow).error().kind, "grant_rollback_detected");
  }
  {
    auto keyring = fake_keyring();
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // One more than the maximum would wrap to 0, below every tombstone and high-water. Re-enabling
    // therefore reports exhaustion and leaves the revoked grant in place.
    write_grant(signed_grant(identity, tenant, max, max, kNow - 100));
    const std::string before = read_file(grant_path());
    EXPECT_EQ(reenable_standing_grant(tenant, kNow).error(),
              (ErrorRecord{"grant_generation_exhausted", "standing grant generation exhausted"}));
    EXPECT_EQ(read_file(grant_path()), before);
  }
}

TEST_F(Publication, ArchivingMovesOnlyForeignGrants) {
  auto keyring = fake_keyring();
  // Having no grant file is a success with nothing archived, the same answer as for the tenant's
  // own grant below.
  EXPECT_EQ(archive_foreign_standing_grant(tenant, kNow).value(), std::nullopt);
  auto own = signed_grant(identity, tenant, 1, 0);
  write_grant(own);
  EXPECT_EQ(archive_foreign_standing_grant(tenant, kNow).value(), std::nullopt);
  EXPECT_TRUE(fsys::exists(grant_path()));

  struct Case {
    std::string grant_tenant;
    std::string grant_device;
    bool same_tenant;
  } cases[] = {{"another-tenant", identity.deviceId, false}, {tenant, std::string(64, 'e'), true}};
  // Each pass needs the grant path to hold its own foreign grant. The first overwrites the
  // tenant's grant written above; the second finds the path empty, as archiving moved the file
  // away.
  for (const auto& c : cases) {
    auto foreign = signed_grant(identity, c.grant_tenant, 6, 5);
    foreign.deviceId = c.grant_device;  // the signature is not checked here
    write_grant(foreign);
    const std::string bytes = read_file(grant_path());
    auto archived = archive_foreign_standing_grant(tenant, kNow + 3);
    ASSERT_TRUE(archived) << archived.error().message;
    ASSERT_TRUE(*archived);
    EXPECT_EQ((*archived)->tenantId, c.grant_tenant);
    EXPECT_EQ((*archived)->deviceId, c.grant_device);
    EXPECT_EQ((*archived)->generation, 6u);
    EXPECT_EQ((*archived)->sameTenant, c.same_tenant);
    EXPECT_FALSE(fsys::exists(grant_path()));
    const std::string name = (*archived)->archivePath.filename().string();
    // The archive name is the grant's file name, the time of archiving, a 36-character UUID and a
    // .json ending. The UUID keeps two archives made in the same millisecond apart.
    const std::string prefix = "operator-autonomy-grant-v1.json.superseded." + std::to_string(kNow + 3) + ".";
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(parse_uuid(name.substr(prefix.size(), 36)));
    EXPECT_TRUE(name.ends_with(".json"));
    EXPECT_EQ((*archived)->archivePath.parent_path(), state());
    // The file is moved, not written anew, so the archive keeps the foreign bytes exactly,
    // including a signature that no longer matches.
    EXPECT_EQ(read_file((*archived)->archivePath), bytes);
  }
}

// Fixture for the calls that change consent. Several of its tests engage the halt on purpose, so
// it is released after each one and cannot colour the next test's is_halted checks.
class Consent : public GrantTest {
 protected:
  void TearDown() override { release_halt(); }
  TenantCredential credential() const { return {tenant, "test-token"}; }
};

TEST_F(Consent, WithdrawalThatCannotRaiseTheHighWaterEngagesTheHalt) {
  ASSERT_FALSE(is_halted());
  auto active = signed_grant(identity, tenant, 2, 1);
  write_grant(active);
  auto keyring = fake_keyring();  // lookups find nothing; every store fails
  auto off = set_full_control(credential(), false, kNow);
  ASSERT_FALSE(off);
  // The high-water is raised before the revoked grant is published, so a failed store ends the
  // withdrawal with the old grant still live on disk. The halt covers that gap.
  EXPECT_EQ(off.error(),
            (ErrorRecord{"grant_high_water_write_failed", "device-secure grant high-water could not be persisted"}));
  EXPECT_TRUE(is_halted());
  EXPECT_EQ(current_halt_reason(), "halt engaged");
  // The halt engaged here can still be released in the ordinary way.
  EXPECT_FALSE(halt_state_snapshot().releaseBlocked);
  // The grant file was not touched, and the person's choice is recorded.
  EXPECT_EQ(*read_standing_grant_file(grant_path()).value(), active);
  EXPECT_EQ(load_profile().fullControlGranted, false);
}

TEST_F(Consent, WithdrawalOfAGrantThatDoesNotVerifyEngagesTheHalt) {
  auto keyring = fake_keyring();
  // Turning full control on would archive this foreign grant; turning it off does not. It cannot
  // be verified for this tenant, so it cannot be revoked either, and the withdrawal reports that
  // and halts.
  write_grant(signed_grant(identity, "another-tenant", 1, 0));
  auto off = set_full_control(credential(), false, kNow);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, "grant_tenant_mismatch");
  EXPECT_TRUE(is_halted());
}

TEST_F(Consent, WithdrawalWithoutAGrantSucceedsWithoutHalting) {
  auto keyring = fake_keyring();
  auto off = set_full_control(credential(), false, kNow);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(off->grant);
  EXPECT_FALSE(is_halted());
  auto profile = load_profile();
  EXPECT_EQ(profile.fullControlGranted, false);
  // The time of the choice is recorded for a withdrawal too, even when there was no grant to
  // revoke.
  EXPECT_TRUE(profile.fullControlGrantedAt);
  // With no grant file there is nothing to verify or deny, so the keyring is not consulted at all.
  EXPECT_EQ(keyring->call_count(), 0u);
}

TEST_F(Consent, GrantingStopsAtTheRotationGuardsAndBadTenants) {
  auto keyring = fake_keyring();
  EXPECT_EQ(set_full_control({" padded", "t"}, true, kNow).error().kind, "tenant_invalid");
  // A journal that does not verify keeps every guard closed; nothing is minted.
  fsys::create_directories(home.state_dir() / "security-rotation");
  testing::write_file(home.state_dir() / "security-rotation" / "device-rotation-journal-v1.json", "{}");
  ::chmod((home.state_dir() / "security-rotation" / "device-rotation-journal-v1.json").c_str(), 0600);
  auto on = set_full_control(credential(), true, kNow);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, "security_rotation_required");
  // The guard stops the call before its first write: neither a grant nor a choice in the profile
  // is left behind.
  EXPECT_FALSE(fsys::exists(grant_path()));
  EXPECT_FALSE(load_profile().fullControlGranted);
}

TEST_F(Consent, ConcurrentConsentsMintOneGrant) {
  auto keyring = fake_keyring();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes only its own slot and the vector never
  // reallocates. A slot that was never filled would fail below with the kind "pending".
  std::vector<Result<FullControlOutcome>> results(4, fail("pending", ""));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = set_full_control(credential(), true, kNow); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().kind << ": " << r.error().message;
    // Whichever thread comes first mints the grant; the others find it live and return that same
    // one, so all the ids agree.
    EXPECT_EQ(r->grant->grantId, results[0]->grant->grantId);
  }
  EXPECT_EQ(read_standing_grant_file(grant_path()).value()->grantId, results[0]->grant->grantId);
  EXPECT_EQ(state_entries(home.state_dir() / "state"), std::vector<std::string>{"operator-autonomy-grant-v1.json"});
}

TEST_F(Consent, AGrantThatCannotBeRecordedNorTakenBackHaltsAutonomy) {
  auto keyring = fake_keyring();  // the take-back cannot raise the high-water
  fsys::create_directories(home.state_dir() / "profile.json");
  auto on = set_full_control(credential(), true, kNow);
  ASSERT_FALSE(on);
  // The profile's failure is the error reported, even though the take-back failed after it. The
  // second failure shows only through the halt, which is what holds back the grant still live on
  // disk.
  EXPECT_EQ(on.error().kind, "io");
  EXPECT_TRUE(is_halted());
}

// The page saves the profile again and again while the consent records its choice: neither
// loses the other's change.
TEST_F(Consent, OverlappingProfileWritersLoseNothing) {
  auto keyring = fake_keyring();
  ASSERT_TRUE(set_full_control(credential(), true, kNow));
  for (int round = 0; round < 10; ++round) {
    // Clears the choice in the profile only and leaves the grant live, so each round's consent has
    // a real change to record while the page is saving.
    ASSERT_TRUE(update_profile([](Profile& p) { p.fullControlGranted = false; }));
    std::atomic<bool> consented{false};
    std::string last;
    std::thread page([&] {
      // Saves until the consent has returned, and at least twice, so that a very fast consent
      // still meets some saves.
      for (int i = 0; !consented || i < 2; ++i) {
        last = "name-" + std::to_string(round) + "-" + std::to_string(i);
        auto saved = commands::registry().invoke("profile_save", {{"profile", {{"userName", last}}}});
        EXPECT_TRUE(saved) << saved.error().message;
      }
    });
    // Runs on the main thread against the page's saves. If either side wrote back a whole profile
    // it had read earlier, the other's field would revert and one of the two checks below would
    // fail.
    auto consent = set_full_control(credential(), true, kNow + round);
    consented = true;
    // Joined before the assertion, since returning with a joinable thread would terminate the
    // process. The join also makes it sound to read the plain string last here.
    page.join();
    ASSERT_TRUE(consent) << consent.error().message;
    const Profile stored = load_profile();
    EXPECT_EQ(stored.user.name, last) << "round " << round;
    EXPECT_EQ(stored.fullControlGranted, true) << "round " << round;
  }
}

// The lock is not recursive. The death test runs the block in a child process, so the abort and
// its message can be checked without ending the test run.
TEST(GrantLockDeathTest, TakingItTwiceOnOneThreadAborts) {
  EXPECT_DEATH(
      {
        GrantLock outer;
        GrantLock inner;
      },
      "grant lock taken twice on one thread");
}

TEST_F(Consent, TheCommandAnswersTheCredentialErrorBeforeTouchingAnything) {
  // Starts with no state directory at all, so a file found afterwards must have come from the
  // command.
  fsys::remove_all(home.state_dir());
  auto run = testing::run_program({ORRIVEL_INVOKE_PATH, "full_control_set", R"({"granted":true})"});
  EXPECT_EQ(run.exit_code, 1);
  // The error goes to standard output as one line of JSON, with exit code 1.
  EXPECT_EQ(run.out,
            "{\"kind\":\"platform_unsupported\",\"message\":\"wizard_load_credentials is unsupported on this "
            "platform\"}\n");
  EXPECT_FALSE(fsys::exists(home.state_dir() / "device-identity.json"));
  EXPECT_FALSE(fsys::exists(home.state_dir() / "profile.json"));

  run = testing::run_program({ORRIVEL_INVOKE_PATH, "full_control_set", R"({"granted":"yes"})"});
  EXPECT_EQ(run.exit_code, 1);
  // A string in place of the boolean is refused before the credentials are looked up; otherwise
  // the platform error above would have come back instead.
  EXPECT_TRUE(run.out.starts_with("{\"kind\":\"invalid_args\"")) << run.out;
}

}  // namespace
}  // namespace orrivel
