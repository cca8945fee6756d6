// The whole transaction against the real keyring of the test session: a full run, a crash after
// every phase followed by start-up recovery in a fresh process, and the guards on what it wrote.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bridge/audit.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/librarian.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/paths.h"
#include "bridge/security_rotation.h"
#include "grant/grant_fixture.h"
#include "rotation_fixture.h"
#include "support/fake_program.h"
#include "support/keyring.h"

namespace orrivel::security_rotation {
namespace {

namespace fsys = std::filesystem;
using rotation_testing::approved;
using testing::read_file;

// The test keyring keeps this credential under the tenant as account; arm_authorities stores it
// and expect_committed requires the entry to be gone.
constexpr std::string_view kBearerService = "ai.orrivel.studio.bearer";
// Exit code of a driver that stopped at the requested phase. It differs from the 0 and 1 that the
// recovery command is checked for, so an ordinary end of the run cannot pass for the staged crash.
constexpr int kCrashExit = 75;
// Both reasons are compared word for word with the halt that start-up recovery reports, so they
// have to match its text exactly.
const std::string kPendingReason = "a device identity rotation is pending and is being resumed";
const std::string kCommittedReason = "a device identity rotation was committed; release the halt after re-onboarding";

// Throughout a test `identity` stays the old device, even after the rotation has put a new one in
// place: expect_committed and TearDown work out from it what had to be retired. Whoever replaces
// the identity must therefore do so before arm_authorities, which signs the grant with it.
class RotationEndToEnd : public rotation_testing::RotationTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    RotationTest::SetUp();
    arm_authorities();
  }
  // The keyring belongs to the session and not to the temporary home, so its entries outlive the
  // folder and have to be deleted by name. An entry may already be gone, as the bearer is after a
  // completed rotation, hence the ignored results.
  void TearDown() override {
    (void)keyring_delete(grant_high_water_service(tenant, identity.deviceId), kGrantHighWaterAccount);
    (void)keyring_delete(kBearerService, tenant);
    RotationTest::TearDown();
  }

  // A live standing grant of the old device and a stored registration credential, both of
  // which the rotation must end.
  void arm_authorities() {
    grant_testing::write_grant(grant_testing::signed_grant(identity, tenant, 1, 0, std::nullopt, now_ms() - 1000));
    ASSERT_TRUE(keyring_store(kBearerService, tenant, "registration-secret"));
  }

  // Under the current HOME, which the per-phase loop replaces.
  static fsys::path data() { return *state_dir(); }
  static fsys::path grant_archive(const std::string& tx) {
    return data() / "state" / ("operator-autonomy-grant.rotation-" + tx + ".archived");
  }
  // Staged and archived files sit beside device-identity.json, so activation can be imitated with
  // renames inside one folder. The transaction id in the name ties each file to one rotation.
  static fsys::path staged(const std::string& tx) { return data() / (".device-identity.rotation-" + tx + ".staged"); }
  static fsys::path archived(const std::string& tx) { return data() / ("device-identity.rotation-" + tx + ".archived"); }

  // Runs one driver command in a child process, with the test commands enabled for this call only.
  // The child starts without any state in memory, so a recovery run this way can rely only on what
  // the crashed process left on disk and in the keyring.
  testing::ProgramResult invoke(const std::string& name, const nlohmann::json& args) {
    testing::ScopedEnv test_commands("ORRIVEL_INVOKE_TEST_COMMANDS", "1");
    return testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  }

  // What every completed rotation leaves, however it got there.
  void expect_committed(const std::string& tx) {
    // A failed ASSERT leaves only this helper, and the calling test goes on after it.
    auto j = journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->transactionId, tx);
    EXPECT_EQ(j->phase, RotationPhase::committed);
    EXPECT_FALSE(rotation_pending());
    auto now = load_device_identity();
    ASSERT_TRUE(now);
    // The active identity must differ from the old one and also be the one the journal names, by
    // id and by hash; a new identity that the journal does not know would fail here.
    EXPECT_NE(now->deviceId, identity.deviceId);
    EXPECT_EQ(j->newDeviceId, now->deviceId);
    EXPECT_EQ(j->newDeviceSha256, sha256_hex(now->deviceId));
    auto deny = read_deny_store();
    ASSERT_TRUE(deny) << deny.error().message;
    ASSERT_EQ(deny->entries.size(), 1u);  // a rerun deny step appends nothing
    EXPECT_EQ(deny->entries[0], (DenyEntry{tx, tenant, identity.deviceId, sha256_hex(identity.deviceId)}));
    EXPECT_EQ(load_profile().fullControlGranted, false);
    EXPECT_FALSE(fsys::exists(grant_testing::grant_path()));
    EXPECT_TRUE(fsys::exists(grant_archive(tx)));
    EXPECT_FALSE(fsys::exists(staged(tx)));
    EXPECT_FALSE(fsys::exists(archived(tx)));  // the retired private key is gone
    // Two layers: value() unwraps the outcome of the read, and the nullopt inside says that no
    // latch is set. A read that failed is thus not mistaken for a cleared latch. The bearer lookup
    // below works the same way.
    EXPECT_EQ(librarian::librarian_rotation_latch().value(), std::nullopt);
    EXPECT_EQ(keyring_lookup_optional(kBearerService, tenant).value(), std::nullopt);
    // Standing authority stays refused for the new device, and the old one is denied for good.
    EXPECT_EQ(ensure_standing_authority_allowed(now->deviceId).error().kind, "security_reonboarding_required");
    EXPECT_EQ(ensure_device_authority_allowed(identity.deviceId).error().kind, "device_authority_permanently_denied");
  }
};

TEST_F(RotationEndToEnd, AFullRunCommitsAndLeavesTheHaltEngaged) {
  // Filled beforehand so that the check for nullopt after the run shows the rotation clearing it;
  // an empty cache would pass without proving anything.
  set_cached_authority_identity(AuthorityIdentity{tenant, "owner-principal"});
  DeviceRotationPreflight pf = approved(identity, tenant);
  auto outcome = rotate_device_identity_tool(pf);
  ASSERT_TRUE(outcome) << outcome.error().kind << ": " << outcome.error().message;
  EXPECT_EQ(outcome->transactionId, pf.transactionId);
  EXPECT_EQ(outcome->oldDeviceSha256, sha256_hex(identity.deviceId));
  EXPECT_EQ(outcome->phase, RotationPhase::committed);
  EXPECT_TRUE(outcome->reonboardingRequired);
  EXPECT_FALSE(outcome->globalHaltReleased);
  EXPECT_TRUE(is_halted());
  // The run keeps the reason the halt had before. The committed reason appears only once recovery
  // runs, further down.
  EXPECT_EQ(current_halt_reason(), "halt engaged");
  EXPECT_EQ(cached_authority_identity(), std::nullopt);
  expect_committed(pf.transactionId);
  EXPECT_EQ(outcome->newDeviceId, load_device_identity()->deviceId);

  // The audit trail: one line per phase, hashed ids only.
  const std::string log = read_file(home.state_dir() / "audit.log.jsonl");
  EXPECT_EQ(log.find(pf.transactionId), std::string::npos);
  EXPECT_EQ(log.find(identity.deviceId + "\""), std::string::npos);
  std::size_t phases = 0, committed = 0;
  // The ++at moves past the start of the match just found; without it find would return the same
  // position for ever.
  for (std::size_t at = 0; (at = log.find("security.device_rotation.phase", at)) != std::string::npos; ++at) ++phases;
  for (std::size_t at = 0; (at = log.find("security.device_rotation.committed", at)) != std::string::npos; ++at) ++committed;
  // One line for each phase value from 0 to 9, the same range the crash loop walks. The committed
  // event has a name of its own and is counted apart.
  EXPECT_EQ(phases, 10u);
  EXPECT_EQ(committed, 1u);

  // Every later start halts with the committed reason and changes nothing.
  release_halt();
  // The halt was released just before, so the reason read next can only have been set by this
  // call.
  ASSERT_TRUE(recover_device_rotation());
  EXPECT_EQ(current_halt_reason(), kCommittedReason);
  expect_committed(pf.transactionId);
}

TEST_F(RotationEndToEnd, RecoveryCompletesFromACrashAfterEveryPhase) {
  const std::string original_home = home.path();
  // Phase 9 is the committed one: nothing is pending after it, and recovery then only has to
  // engage the halt with the other reason.
  for (int n = 0; n <= 9; ++n) {
    SCOPED_TRACE("crash after phase " + std::string(rotation_phase_name(static_cast<RotationPhase>(n))));
    // `home` still names the fixture's own folder while this one is in force, so paths inside the
    // loop come from data() or fresh.state_dir().
    testing::TempHome fresh;  // a fresh installation per phase
    auto created = ensure_device_identity();
    ASSERT_TRUE(created);
    // Kept before `identity` is overwritten, because the high-water entry is named after the
    // device and could not be found for deletion afterwards.
    const std::string old_keyring_device = identity.deviceId;
    (void)keyring_delete(grant_high_water_service(tenant, old_keyring_device), kGrantHighWaterAccount);
    identity = std::move(*created);
    rotation_testing::grant_full_control_in_profile();
    rotation_testing::expose_identity_in_index(fresh.state_dir());
    arm_authorities();
    const std::string tx = uuid_v4();

    // The transaction id is chosen here and handed in, so that the test can name the staged and
    // archived files without asking the driver.
    auto crashed = invoke("test_rotate_device_identity", {{"tenantId", tenant}, {"crashAfter", n}, {"transactionId", tx}});
    ASSERT_EQ(crashed.exit_code, kCrashExit) << crashed.out << crashed.err;
    auto j = journal();
    ASSERT_TRUE(j);
    const auto phase = static_cast<RotationPhase>(n);
    EXPECT_EQ(j->phase, phase);
    EXPECT_EQ(rotation_pending(), n < 9);

    // What the phase left behind.
    EXPECT_EQ(is_device_denied(identity.deviceId).value(), n >= 1);
    // Each comparison with n marks the phase at which a state flips. After phase 7, for example,
    // the old device is denied, full control is off, the grant is archived and the bearer gone,
    // the new identity is active with neither staged nor archived file left, but the librarian
    // latch is still set until phase 8.
    EXPECT_EQ(load_profile().fullControlGranted, n < 2);
    EXPECT_EQ(fsys::exists(grant_testing::grant_path()), n < 3);
    EXPECT_EQ(fsys::exists(grant_archive(tx)), n >= 3);
    EXPECT_EQ(keyring_lookup_optional(kBearerService, tenant).value().has_value(), n < 3);
    EXPECT_EQ(librarian::librarian_rotation_latch().value().has_value(), n < 8);
    // The staged file lives for one phase only: phase 5 writes it and phase 6 moves it into place.
    // In the same move the old identity becomes the archived file, which is gone again by phase 7.
    EXPECT_EQ(fsys::exists(staged(tx)), n == 5);
    EXPECT_EQ(fsys::exists(archived(tx)), n == 6);
    EXPECT_EQ(j->newDeviceId.has_value(), n >= 5);
    EXPECT_EQ(load_device_identity()->deviceId == identity.deviceId, n < 6);

    auto recovered = invoke("test_recover_device_rotation", nlohmann::json::object());
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    auto answer = nlohmann::json::parse(recovered.out);
    EXPECT_EQ(answer["halt"]["halted"], true);
    EXPECT_EQ(answer["halt"]["releaseBlocked"], false);
    EXPECT_EQ(answer["halt"]["reason"], n < 9 ? kPendingReason : kCommittedReason);
    expect_committed(tx);
    // `j` was read before the recovery, so it still holds the id announced at the time of the
    // crash.
    if (n == 5) {
      EXPECT_EQ(j->newDeviceId, load_device_identity()->deviceId);  // the staged identity was reused
    }
    (void)keyring_delete(grant_high_water_service(tenant, identity.deviceId), kGrantHighWaterAccount);
  }
  EXPECT_EQ(home.path(), original_home);
}

// A caller killed inside the authorities step: right after the revocation raised the high-water
// and before it published the revoked grant, or while `secret-tool store` was still to read the
// high-water. A `secret-tool` in front of the real one kills its caller at that moment; the next
// start, with the real one, must finish the rotation and the keyring holds no empty secret.
TEST_F(RotationEndToEnd, ACallerKilledInsideTheAuthoritiesStepIsRecovered) {
  struct Case {
    const char* name;
    const char* wrapper;
  };
  // Both wrappers act on `store` alone and pass other commands through. The first stores the value
  // and then kills its caller. The second kills the caller first and then still runs the real
  // store, whose input has lost its writer; that is the case that could leave an empty secret.
  const std::vector<Case> cases = {
      {"after the high-water store",
       "secret-tool \"$@\"; rc=$?\n"
       "if [ \"$1\" = store ]; then kill -9 $PPID; sleep 1; fi\nexit $rc\n"},
      {"during the high-water store",
       "if [ \"$1\" = store ]; then kill -9 $PPID; sleep 1; fi\nexec secret-tool \"$@\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome fresh;
    auto created = ensure_device_identity();
    ASSERT_TRUE(created);
    identity = std::move(*created);
    rotation_testing::grant_full_control_in_profile();
    rotation_testing::expose_identity_in_index(fresh.state_dir());
    arm_authorities();
    const std::string tx = uuid_v4();
    const std::string service = grant_high_water_service(tenant, identity.deviceId);
    {
      const fsys::path bin = fresh.path() / "wrapped-bin";
      fsys::create_directories(bin);
      // The wrapper leaves its own folder off PATH and runs the secret-tool the caller would have run.
      testing::write_file(bin / "secret-tool", std::string("#!/bin/sh\nPATH=${PATH#*:}\n") + c.wrapper);
      // Without the execute permission the search along PATH would not run the wrapper.
      fsys::permissions(bin / "secret-tool", fsys::perms::owner_all);
      // The wrapper's folder goes first, so it is found before the real program, and `${PATH#*:}`
      // cuts off just that part: `/h/wrapped-bin:/usr/bin` becomes `/usr/bin`. Otherwise the
      // wrapper would call itself. The enclosing block ends the override before recovery runs.
      testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
      auto killed = invoke("test_rotate_device_identity", {{"tenantId", tenant}, {"transactionId", tx}});
      // Death by signal shows that the wrapper struck; a driver that merely failed would have
      // exited with a code.
      ASSERT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
    }
    ASSERT_TRUE(journal());
    // The authorities step had begun but its phase was never written, so the journal still names
    // the phase before it and recovery has to run the whole step again over whatever was half
    // done.
    EXPECT_EQ(journal()->phase, RotationPhase::profile_disabled);
    auto stored = keyring_lookup_optional(service, kGrantHighWaterAccount);
    ASSERT_TRUE(stored);
    // At this point the entry may be present or absent, depending on where the kill fell. After
    // recovery it has to exist.
    if (*stored) {
      EXPECT_FALSE((*stored)->empty());
    }

    auto recovered = invoke("test_recover_device_rotation", nlohmann::json::object());
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    expect_committed(tx);
    stored = keyring_lookup_optional(service, kGrantHighWaterAccount);
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->empty());
    (void)keyring_delete(service, kGrantHighWaterAccount);
  }
}

TEST_F(RotationEndToEnd, ResumeReappliesProtectionsAndStopsFailClosed) {
  struct Case {
    const char* name;
    int crash_after;
    // Runs in the test process between the crash and the recovery, while no driver is alive.
    std::function<void(const std::string& tx)> meddle;
    std::optional<std::string> stop;  // the code that stops the resume; none: it completes
    // Compared only when `stop` is set; cases that complete are checked by expect_committed.
    RotationPhase stays_at;
  } cases[] = {
      {"a standing grant put back after its invalidation", 3,
       [&](const std::string& tx) { fsys::copy_file(grant_archive(tx), grant_testing::grant_path()); }, std::nullopt,
       RotationPhase::committed},
      {"full control switched on again", 4, [](const std::string&) { rotation_testing::grant_full_control_in_profile(); },
       std::nullopt, RotationPhase::committed},
      // The two crashes inside activation, between its renames.
      {"old identity archived, the staged one not yet moved in", 5,
       [](const std::string& tx) { fsys::rename(data() / "device-identity.json", archived(tx)); }, std::nullopt,
       RotationPhase::committed},
      {"staged identity moved in, the phase not yet written", 5,
       [](const std::string& tx) {
         // The old identity has to move out first, since a rename onto an existing file replaces
         // it. Afterwards the new identity is active while the journal still says identity_staged.
         fsys::rename(data() / "device-identity.json", archived(tx));
         fsys::rename(staged(tx), data() / "device-identity.json");
       },
       std::nullopt, RotationPhase::committed},
      {"the librarian database deleted before the purge", 3,
       [](const std::string&) {
         // The side files go with the database so that nothing of it remains. Removing a file that
         // does not exist returns false and does not throw.
         for (const char* suffix : {"", "-wal", "-shm"}) fsys::remove(data() / (std::string("librarian.sqlite3") + suffix));
       },
       "security_rotation_required", RotationPhase::authorities_invalidated},
      {"the staged identity deleted while the old one is active", 5,
       [](const std::string& tx) { fsys::remove(staged(tx)); }, "rotation_stage_changed", RotationPhase::identity_staged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome fresh;
    auto created = ensure_device_identity();
    ASSERT_TRUE(created);
    identity = std::move(*created);
    rotation_testing::grant_full_control_in_profile();
    rotation_testing::expose_identity_in_index(fresh.state_dir());
    arm_authorities();
    const std::string tx = uuid_v4();
    auto crashed = invoke("test_rotate_device_identity",
                          {{"tenantId", tenant}, {"crashAfter", c.crash_after}, {"transactionId", tx}});
    ASSERT_EQ(crashed.exit_code, kCrashExit) << crashed.out << crashed.err;
    c.meddle(tx);

    auto recovered = invoke("test_recover_device_rotation", nlohmann::json::object());
    if (!c.stop) {
      ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
      expect_committed(tx);
      // No second identity was generated on the way.
      if (c.crash_after == 5) {
        EXPECT_EQ(journal()->newDeviceId, load_device_identity()->deviceId);
      }
    } else {
      // A stopped resume exits with 1 and prints its error as JSON on standard output, where
      // `kind` carries the code.
      ASSERT_EQ(recovered.exit_code, 1) << recovered.out;
      EXPECT_EQ(nlohmann::json::parse(recovered.out)["kind"], *c.stop);
      // The phase must stay where the crash left it: 3 for the deleted database, 5 for the deleted
      // staged identity. Had it moved on, the next start would pass over the step that failed.
      EXPECT_EQ(journal()->phase, c.stays_at);
      EXPECT_TRUE(rotation_pending());
      // A second start stops the same way: nothing was skipped or repaired on a guess.
      recovered = invoke("test_recover_device_rotation", nlohmann::json::object());
      EXPECT_EQ(nlohmann::json::parse(recovered.out)["kind"], *c.stop);
      EXPECT_EQ(journal()->phase, c.stays_at);
    }
    (void)keyring_delete(grant_high_water_service(tenant, identity.deviceId), kGrantHighWaterAccount);
  }
}

TEST_F(RotationEndToEnd, TamperedRotationFilesKeepTheGuardsClosed) {
  DeviceRotationPreflight pf = approved(identity, tenant);
  ASSERT_TRUE(rotate_device_identity_tool(pf));
  ASSERT_FALSE(rotation_pending());
  const fsys::path journal_file = rotation_dir() / "device-rotation-journal-v1.json";
  const fsys::path deny_file = rotation_dir() / "device-rotation-deny-v1.json";
  // The intact texts serve twice: each altered version is made from them, and the journal is
  // restored from them after each case.
  const std::string journal_text = read_file(journal_file), deny_text = read_file(deny_file);
  const std::string new_device = load_device_identity()->deviceId;

  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"one byte of the journal",
       [&] {
         std::string t = journal_text;
         // The key with its quotes and colon is 14 characters long, so this is the character right
         // after the colon. XOR with 1 flips its lowest bit, turning a `1` into a `0`, and leaves
         // the length unchanged.
         t[t.find("\"updatedAtMs\":") + 14] ^= 1;
         ASSERT_TRUE(write_rotation_state(journal_file, t));
       }},
      {"journal mode 0644", [&] { ::chmod(journal_file.c_str(), 0644); }},
      {"journal hard-linked", [&] { fsys::create_hard_link(journal_file, home.path() / "journal-link"); }},
      {"symbolic link in the data directory's place",
       [&] {
         // The same files remain reachable under the same path, so the link itself is all that the
         // guards can object to.
         fsys::rename(home.state_dir(), home.path() / "moved-state");
         fsys::create_symlink(home.path() / "moved-state", home.state_dir());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_TRUE(rotation_pending());
    EXPECT_FALSE(ensure_device_authority_allowed(new_device));
    EXPECT_FALSE(recover_device_rotation());
    // Put everything back for the next case.
    if (fsys::is_symlink(home.state_dir())) {
      // This removes the link and not the folder it points to. It has to come before the steps
      // below, which work on paths inside the data directory.
      fsys::remove(home.state_dir());
      fsys::rename(home.path() / "moved-state", home.state_dir());
    }
    // Brings the journal back to a single link; in the other cases there is nothing to remove.
    fsys::remove(home.path() / "journal-link");
    ::chmod(journal_file.c_str(), 0600);
    ASSERT_TRUE(write_rotation_state(journal_file, journal_text));
    // Each case must start from closed business, or leftover damage would make the next one pass
    // for the wrong reason.
    ASSERT_FALSE(rotation_pending());
  }

  // The deny store too: a changed byte, or its deletion, is a fault rather than an empty store.
  std::string t = deny_text;
  // Changes the fourth character of the stored device id, so the entry no longer names the old
  // device.
  t[t.find(identity.deviceId) + 3] ^= 1;
  ASSERT_TRUE(write_rotation_state(deny_file, t));
  // The question is about the new device, which was never on the list: a damaged store refuses
  // every device asked about here, not only the denied one.
  EXPECT_EQ(ensure_device_authority_allowed(new_device).error().kind, "rotation_state_tampered");
  fsys::remove(deny_file);
  // With the file gone the old device must not come out as allowed; the missing store has an error
  // kind of its own, distinct from an altered one.
  EXPECT_EQ(ensure_device_authority_allowed(identity.deviceId).error().kind, "rotation_deny_tampered");
}

}  // namespace
}  // namespace orrivel::security_rotation
