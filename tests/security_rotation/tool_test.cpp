// The tool's checks before the transaction's first effect; none of them reaches the keyring.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/security_rotation.h"
#include "rotation_fixture.h"

namespace orrivel::security_rotation {
namespace {

namespace fsys = std::filesystem;
using rotation_testing::approved;
using rotation_testing::RotationTest;

class RotationTool : public RotationTest {};

// Each case takes a valid approval, spoils one field and expects the exact error of the check that
// guards it. The digest cases separate form from meaning: a missing or non-hex character is
// malformed, while an upper-case digest passes the form check and fails only when compared with
// the digest of the device id. In the same way, a well-formed proof computed for one unit later
// than the recorded latch time is reported as a changed latch.
TEST_F(RotationTool, MalformedPreflightsAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(DeviceRotationPreflight&)> spoil;
    ErrorRecord error;
  } cases[] = {
      {"version 2", [](auto& p) { p.version = 2; }, {"rotation_preflight_invalid", "device rotation preflight is malformed or expired"}},
      {"use limit 2", [](auto& p) { p.useLimit = 2; }, {"rotation_preflight_invalid", "device rotation preflight is malformed or expired"}},
      {"not a UUID", [](auto& p) { p.transactionId = "../x"; }, {"rotation_preflight_invalid", "device rotation preflight is malformed or expired"}},
      {"expired", [](auto& p) { p.expiresAtMs = now_ms() - 1; }, {"rotation_preflight_invalid", "device rotation preflight is malformed or expired"}},
      {"tenant with a space", [](auto& p) { p.tenantId = "a b"; }, {"rotation_binding_invalid", "rotation tenant binding is malformed"}},
      {"tenant of 201 bytes", [](auto& p) { p.tenantId = std::string(201, 't'); }, {"rotation_binding_invalid", "rotation tenant binding is malformed"}},
      {"principal with NEL", [](auto& p) { p.principalId = "a\u0085b"; }, {"rotation_binding_invalid", "rotation principal binding is malformed"}},
      {"principal with an ideographic space", [](auto& p) { p.principalId = "a\u3000b"; }, {"rotation_binding_invalid", "rotation principal binding is malformed"}},
      {"short old device digest", [](auto& p) { p.oldDeviceSha256.pop_back(); }, {"rotation_digest_invalid", "rotation old device digest is malformed"}},
      {"latch proof not hex", [](auto& p) { p.latchProofSha256[3] = 'g'; }, {"rotation_digest_invalid", "rotation latch proof digest is malformed"}},
      {"arguments digest empty", [](auto& p) { p.argsSha256.clear(); }, {"rotation_digest_invalid", "rotation arguments digest is malformed"}},
      {"upper-case old device digest",
       [](auto& p) { for (char& c : p.oldDeviceSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); },
       {"rotation_old_device_mismatch", "old device identifier does not match its bound digest"}},
      {"latch proof of another time", [&](auto& p) { p.latchProofSha256 = rotation_latch_proof(p.latchRecordedAt + 1, p.oldDeviceId); },
       {"rotation_latch_changed", "librarian exposure latch changed after approval"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new approval is built for each case because spoiling changes it in place, and faults would
    // otherwise pile up and hide which check answered.
    DeviceRotationPreflight pf = approved(identity, tenant);
    c.spoil(pf);
    auto r = rotate_device_identity_tool(pf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The directory is shared by all the cases, so its absence after each one also shows that no
    // earlier case wrote a journal or a deny store.
    EXPECT_FALSE(fsys::exists(rotation_dir()));
    EXPECT_FALSE(is_halted());
  }
}

TEST_F(RotationTool, LatchClearedAfterApprovalWritesNothing) {
  DeviceRotationPreflight pf = approved(identity, tenant);
  ASSERT_TRUE(clear_rotation_latch());
  // A cleared latch is a successful read of an empty value, not an error, so the refusal below
  // comes from comparing the latch and not from failing to read it.
  EXPECT_EQ(librarian::librarian_rotation_latch().value(), std::nullopt);
  EXPECT_EQ(rotate_device_identity_tool(pf).error().kind, "rotation_latch_changed");
  EXPECT_FALSE(fsys::exists(rotation_dir()));
  EXPECT_FALSE(is_halted());
}

// The stages build on one another: the same transaction id is refused as a replay, a new id is
// stopped by a taken archive name, and with that name free the new id gets as far as its first
// phase.
TEST_F(RotationTool, CommittedJournalsAreNeverReplayedAndMovedAsideOnce) {
  DeviceRotationPreflight pf = approved(identity, tenant);
  // Only the transaction id, tenant and principal agree with the approval. The device id and the
  // digests are made up, so the replay is refused on the transaction and not on a matching device.
  RotationJournal committed;
  committed.transactionId = pf.transactionId;
  committed.tenantId = tenant;
  committed.principalId = "owner-principal";
  committed.oldDeviceId = std::string(64, 'a');
  committed.oldDeviceSha256 = sha256_hex(committed.oldDeviceId);
  committed.latchProofSha256 = committed.argsSha256 = std::string(64, 'c');
  committed.phase = RotationPhase::committed;
  ASSERT_TRUE(write_rotation_journal(committed));
  DenyStore deny;
  // The deny store holds the entry that belongs to the committed transaction, so the journal and
  // the store agree before the tool reads them.
  deny.entries.push_back({committed.transactionId, tenant, committed.oldDeviceId, committed.oldDeviceSha256});
  ASSERT_TRUE(write_deny_store(deny));

  EXPECT_EQ(rotate_device_identity_tool(pf).error(),
            (ErrorRecord{"rotation_replay_denied", "committed device rotation transactions cannot be replayed"}));
  EXPECT_EQ(journal()->transactionId, committed.transactionId);

  // Another transaction: the archive name is taken, so nothing changes.
  const fsys::path archive = rotation_dir() / ("device-rotation-" + committed.transactionId + ".committed.json");
  ASSERT_TRUE(write_rotation_state(archive, "{}"));
  // A new transaction id takes the call past the replay refusal and on to the step that archives
  // the old journal.
  pf.transactionId = uuid_v4();
  EXPECT_EQ(rotate_device_identity_tool(pf).error(),
            (ErrorRecord{"rotation_journal_archive_conflict", "committed rotation journal archive already exists"}));
  // The committed journal must still be in its place, because a failed archive that had already
  // replaced it would lose the record that denies its replay.
  EXPECT_EQ(journal()->transactionId, committed.transactionId);
  EXPECT_FALSE(is_halted());

  // With the name free, the old journal moves aside and the new one starts; a full deny store
  // stops it at its first phase, with the halt engaged and nothing else changed.
  fsys::remove(archive);
  // Counting starts at 1 because the committed device already holds one entry, so 127 more make
  // exactly 128. Each new entry pairs a device id with the digest of that same id.
  for (int i = 1; i < 128; ++i) deny.entries.push_back({uuid_v4(), tenant, sha256_hex(std::to_string(i)), sha256_hex(sha256_hex(std::to_string(i)))});
  ASSERT_TRUE(write_deny_store(deny));
  EXPECT_EQ(rotate_device_identity_tool(pf).error(),
            (ErrorRecord{"rotation_deny_store_full", "device deny store reached its bounded capacity"}));
  EXPECT_TRUE(fsys::exists(archive));
  auto now = journal();
  // This is fatal because the next lines dereference the journal.
  ASSERT_TRUE(now);
  EXPECT_EQ(now->transactionId, pf.transactionId);
  EXPECT_EQ(now->phase, RotationPhase::journal_created);
  EXPECT_TRUE(rotation_pending());
  EXPECT_TRUE(is_halted());
  EXPECT_EQ(current_halt_reason(), "halt engaged");
  // Full control is still granted and the store still has 128 entries, which shows that the stop
  // came before either was changed.
  EXPECT_EQ(load_profile().fullControlGranted, true);
  EXPECT_EQ(read_deny_store()->entries.size(), 128u);

  // The same approval again resumes that journal; another approval does not match it.
  DeviceRotationPreflight other = approved(identity, tenant);
  // The fixture draws a new transaction id for each approval, so this one differs from the
  // unfinished journal although its tenant, device and latch are the same.
  EXPECT_EQ(rotate_device_identity_tool(other).error().kind, "rotation_transaction_mismatch");
}

}  // namespace
}  // namespace orrivel::security_rotation
