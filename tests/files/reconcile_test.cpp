/*
 * Drives the start-up pass over the rollback store and checks what it restores, deletes, skips or
 * refuses. Store entries are either written by hand or left behind by a governed write that stops
 * at its prepared record; then a test calls reconcile_rollback_store and compares the report, the
 * files in the temporary home, the entry directories and the audit log. Entries, marker and device
 * identity are tied together by one shared scope value, so setup must fill in the device id before
 * an entry is made. The last fixture runs the same pass through the rollback-store setup step,
 * with a recording shell as the app, to check the halt state and the events sent to the pages.
 */
#include <fcntl.h>

#include "bridge/audit.h"
#include "bridge/codec.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "files/rollback_fixture.h"
#include "lib/core/setup.h"
#include "lib/core/shell.h"

namespace orrivel::files::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::write_file;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of createdAtMs, so it can be subtracted
// from now() directly.
constexpr std::uint64_t kDay = 86400000;

class ReconcileTest : public RollbackTest {
 protected:
  // The device id must be in the scope before an entry is made, because the pass restores only
  // entries of the current tenant and device. The marker supplies the tenant half of that match. A
  // failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    auto identity = ensure_device_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    scope.deviceId = identity->deviceId;
    write_marker("tenant-1");
  }

  // Replaces the marker that names the active tenant. The old file is removed first so that its
  // mode cannot carry over, and the chmod afterwards sets the exact bits whatever the umask made
  // of them.
  void write_marker(std::string_view tenant, mode_t mode = 0600) {
    const stdfs::path marker = home.state_dir() / "active-tenant";
    stdfs::remove(marker);
    write_file(marker, tenant);
    ::chmod(marker.c_str(), mode);
  }

  // An entry written straight into the store, as an earlier run would have left it.
  RollbackManifest fabricate(RollbackPhase phase, std::uint64_t created_ms, RollbackScope entry_scope = {},
                             std::string target = {}) {
    // An empty tenant id stands for "use the fixture's scope", so a caller who wants a foreign
    // entry has to pass a tenant that is not empty.
    if (entry_scope.tenantId.empty()) entry_scope = scope;
    // The store may not exist yet, and create_directory below makes only the last path component.
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    if (!stdfs::exists(store())) {
      EXPECT_TRUE(rollback_store_dir());
    }
    RollbackManifest m;
    // The reference serves twice, as a field of the manifest and as the name of the entry
    // directory; the pass refuses an entry where the two differ.
    m.reference = "rollback-v2-" + uuid_v4();
    m.scope = entry_scope;
    m.scopeSha256 = rollback_scope_digest(entry_scope);
    m.createdAtMs = created_ms;
    // Each entry lives for one minute. One created at now() is therefore still valid during the
    // pass, while one created at now() - kDay expired 23 hours and 59 minutes ago.
    m.expiresAtMs = created_ms + 60000;
    m.phase = phase;
    m.targets.push_back({target.empty() ? (h() / "t.txt").string() : target, false, 0, std::nullopt,
                         sha256_hex("new"), std::nullopt, false, std::nullopt});
    const stdfs::path dir = store() / m.reference;
    // The modes set here matter: an entry directory at 0750 or a manifest at 0640 makes the whole
    // pass fail, so both are narrowed to the owner.
    stdfs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // Only the manifest is written, with no snapshot file beside it. That is enough to count,
    // expire, trim or skip an entry; tests that need old content brought back use prepared_write
    // instead.
    write_file(dir / "manifest.json", serialize_rollback_manifest(m));
    ::chmod((dir / "manifest.json").c_str(), 0600);
    return m;
  }

  std::uint64_t now() const { return *now_unix_ms(); }

  // Reads the log from its start on each call, so the result also holds events from earlier passes
  // in the same test. Counts below are totals, not the yield of the latest pass.
  std::vector<nlohmann::json> audit_lines(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(home.state_dir() / "audit.log.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // With exceptions switched off, a line that is not JSON becomes a discarded value, which the
      // is_object check then drops.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }

  // A governed write whose contract is left "prepared": the writer stopped after journaling.
  RollbackContract prepared_write(const std::string& path, const std::string& content) {
    // Minting stores the snapshot, arming checks the target against it, record_post_effect moves
    // the manifest to prepared with the digest of the new content, and publishing replaces the
    // file. No commit follows, so the target already holds the new content while the manifest
    // still says prepared.
    RollbackContract c = mint({path});
    // Arming compares its targets exactly with those in the contract, so the path is brought to
    // canonical form first. The missing-tolerant variant also lets a target that does not exist
    // yet through.
    const stdfs::path canonical = *canonicalize_allowing_missing(*resolve_tool_path(path));
    RollbackManifest m = *arm_rollback_contract(c, scope, RollbackOperation::write, {canonical});
    EXPECT_TRUE(record_post_effect(c.entry_dir, m, {sha256_hex(content)}));
    // The mode recorded at minting is passed on so that the replacement keeps it; without one the
    // flag is false and the 0 is a filler. The temporary file's name is derived from the
    // reference.
    EXPECT_TRUE(publish_via_temp_file(canonical, content, m.targets[0].mode.has_value(), m.targets[0].mode.value_or(0),
                                      c.reference));
    return c;
  }
};

TEST_F(ReconcileTest, AnEmptyStoreReportsZerosAndWritesItsEvent) {
  auto report = reconcile_rollback_store();
  ASSERT_TRUE(report) << verdict(report);
  // Comparing the whole string fixes the key names and their order. It also shows that counters
  // such as compacted and setAside do not appear in this all-zero report.
  EXPECT_EQ(orrivel::json::dump_compact(report->to_json()),
            R"({"recovered":0,"skippedOtherIdentity":0,"skippedOtherTurn":0,"skippedExpired":0,"skippedCommitted":0,)"
            R"("skippedRestored":0,"skippedUnarmed":0,"skippedNonBatch":0,"skippedLegacy":0,"scanned":0})");
  auto events = audit_lines("rollback.startup_recovery");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["severity"], "info");
  EXPECT_EQ(events[0]["summary"], "Completed bounded startup rollback recovery");
  EXPECT_EQ(events[0]["surface"], "desktop_host");
  EXPECT_EQ(events[0]["details"]["scanned"], 0);
}

TEST_F(ReconcileTest, RestoresInterruptedWritesAndCompactsOldEvidence) {
  write_file(h() / "a.txt", "old");
  prepared_write("a.txt", "new");
  // Checked before the pass, so that finding "old" later proves a restore and not a write that
  // never took place.
  ASSERT_EQ(read_file(h() / "a.txt"), "new");
  fabricate(RollbackPhase::committed, now() - 9 * kDay);  // past its retention
  fabricate(RollbackPhase::committed, now() - kDay);      // within it
  fabricate(RollbackPhase::restored, now() - kDay);

  // Another tenant's interrupted contract is left alone; this tenant's other turns are restored.
  write_file(h() / "o.txt", "other-old");
  // Device and turn are ordinary values and only the tenant is foreign, so the skip can be put
  // down to the tenant.
  RollbackScope other{"tenant-2", scope.deviceId, "turn-1"};
  fabricate(RollbackPhase::prepared, now(), other, (h() / "o.txt").string());
  write_file(h() / "b.txt", "b-old");
  // prepared_write reads the scope when it is called, so this affects only the contract for b.txt.
  // The one for a.txt keeps the turn it was minted with, and both must be restored.
  scope.turnId = "turn-7";
  prepared_write("b.txt", "b-new");

  auto report = reconcile_rollback_store();
  ASSERT_TRUE(report) << verdict(report);
  EXPECT_EQ(read_file(h() / "a.txt"), "old");
  EXPECT_EQ(read_file(h() / "b.txt"), "b-old");
  EXPECT_EQ(read_file(h() / "o.txt"), "other-old");
  EXPECT_EQ(report->recovered, 2u);
  EXPECT_EQ(report->skippedOtherIdentity, 1u);
  EXPECT_EQ(report->skippedCommitted, 1u);
  EXPECT_EQ(report->skippedRestored, 1u);
  EXPECT_EQ(report->compacted, 1u);
  // The six entries add up: 2 recovered, 1 of another tenant, 1 committed, 1 restored and 1
  // compacted. Only the compacted one is deleted, which leaves the 5 directories checked next; a
  // recovered contract keeps its entry.
  EXPECT_EQ(report->scanned, 6u);
  EXPECT_EQ(entries().size(), 5u);
  // No temporary file of the interrupted writers remains beside their targets.
  for (auto& e : stdfs::directory_iterator(h())) EXPECT_FALSE(e.path().filename().native().ends_with(".tmp"));
}

TEST_F(ReconcileTest, OldEvidenceIsCompactedEvenWithNothingPending) {
  fabricate(RollbackPhase::committed, now() - 9 * kDay);
  fabricate(RollbackPhase::restored, now() - 9 * kDay);
  fabricate(RollbackPhase::snapshotted, now() - kDay);  // an unarmed contract past its expiry
  // Same phase as the entry before it but with its minute still running, so it is counted as
  // skippedUnarmed and stays in the store.
  const auto fresh = fabricate(RollbackPhase::snapshotted, now());
  ::unlink((home.state_dir() / "active-tenant").c_str());  // not needed without pending entries
  auto report = reconcile_rollback_store();
  ASSERT_TRUE(report) << verdict(report);
  // Both finished phases are compacted by age, 1 committed plus 1 restored. The expired unarmed
  // entry has its own counter and is not part of this number.
  EXPECT_EQ(report->compacted, 2u);
  EXPECT_EQ(report->expiredUnarmedRemoved, 1u);
  EXPECT_EQ(report->skippedUnarmed, 1u);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].filename(), fresh.reference);
}

TEST_F(ReconcileTest, UnsafeStoreEntriesStopRecoveryWithTheirKinds) {
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string expected;
  };
  // The lambdas only run in the loop below, after the store has been emptied and made again, so
  // each one builds its fault on a fresh store.
  const std::vector<Case> cases = {
      {"plain file", [&] { write_file(store() / "stray", "x"); },
       "rollback_recovery_unsafe_entry: rollback store contains a non-directory or linked entry"},
      {"link", [&] { stdfs::create_directory_symlink(h(), store() / "rollback-v2-link"); },
       "rollback_recovery_unsafe_entry: rollback store contains a non-directory or linked entry"},
      {"loose entry", [&] { ::chmod((store() / fabricate(RollbackPhase::committed, now()).reference).c_str(), 0750); },
       "rollback_recovery_unsafe_entry: rollback startup entry has unsafe owner or permissions"},
      {"loose manifest", [&] {
         ::chmod((store() / fabricate(RollbackPhase::committed, now()).reference / "manifest.json").c_str(), 0640);
       }, "rollback_recovery_unsafe_entry: rollback manifest has unsafe owner, permissions, or link count"},
      {"two links", [&] {
         const stdfs::path m = store() / fabricate(RollbackPhase::committed, now()).reference / "manifest.json";
         // The second name lies in the home folder and not in the store, so the store has no odd
         // entry and the manifest's link count alone causes the refusal.
         stdfs::create_hard_link(m, h() / "second-link");
       }, "rollback_recovery_unsafe_entry: rollback manifest has unsafe owner, permissions, or link count"},
      {"old version", [&] {
         const stdfs::path m = store() / fabricate(RollbackPhase::committed, now()).reference / "manifest.json";
         std::string text = read_file(m);
         // The text "version": 2 with its quotes and space is 12 characters long and is replaced
         // by one of equal length. This relies on the manifest having one space after the colon;
         // if the text were not found, replace would throw.
         text.replace(text.find("\"version\": 2"), 12, "\"version\": 1");
         write_file(m, text);
       }, "rollback_legacy_evidence_untrusted: legacy, downgraded, or unsupported rollback evidence blocks startup"},
      {"renamed entry", [&] {
         const auto m = fabricate(RollbackPhase::committed, now());
         // The new name has the right prefix and a valid uuid, so its form gives nothing away;
         // only the comparison with the reference inside the manifest can catch it.
         stdfs::rename(store() / m.reference, store() / ("rollback-v2-" + uuid_v4()));
       }, "rollback_corrupt: rollback entry name does not match its durable reference"},
      {"duplicate key", [&] {
         const stdfs::path m = store() / fabricate(RollbackPhase::committed, now()).reference / "manifest.json";
         std::string text = read_file(m);
         const std::string phase = "\"phase\": \"committed\"";
         // The copy goes on the same line, so the line number in the error stays 25. After an
         // indent of two, the first pair fills columns 3 to 22, and the second key fills columns
         // 25 to 31, so the error points at that key's closing quote.
         text.replace(text.find(phase), phase.size(), phase + ", " + phase);
         write_file(m, text);
       }, "rollback_corrupt: parse rollback header: duplicate field `phase` at line 25 column 31"},
  };
  for (const Case& c : cases) {
    // remove_all deletes a symbolic link itself and does not follow it, so clearing up after the
    // "link" case leaves the home folder's contents alone.
    stdfs::remove_all(store());
    // This link is outside the store and survives the line above. Removing a path that does not
    // exist is no error, so the call can run for each case.
    stdfs::remove(h() / "second-link");
    ASSERT_TRUE(rollback_store_dir());
    c.make();
    EXPECT_EQ(verdict(reconcile_rollback_store()), c.expected) << c.label;
  }
}

TEST_F(ReconcileTest, TheRecoveryScopeIsRequiredOnlyWithPendingEntries) {
  // A prepared entry is what makes the pass need the tenant and the device. The cases below all
  // end in an error before it is restored, so this one entry serves the whole table.
  const auto pending = fabricate(RollbackPhase::prepared, now());
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string expected;
  };
  const stdfs::path marker = home.state_dir() / "active-tenant";
  // The bad markers are chosen to reach different checks. Byte 0x7f is valid UTF-8 but a control
  // character, so the shape is refused; 0xff cannot occur in UTF-8 at all; and 201 plain letters
  // fail on length alone.
  const std::vector<Case> cases = {
      {"no marker", [&] { stdfs::remove(marker); },
       "active_tenant_missing_with_pending_rollback: pending rollback evidence exists without an active tenant"},
      {"loose marker", [&] { write_marker("tenant-1", 0644); },
       "active_tenant_invalid: active tenant marker permissions are untrusted"},
      {"padded marker", [&] { write_marker(" tenant-1"); },
       "active_tenant_invalid: active tenant marker has an invalid shape"},
      {"control character", [&] { write_marker("tenant\x7f"); },
       "active_tenant_invalid: active tenant marker has an invalid shape"},
      {"not UTF-8", [&] { write_marker("tenant\xff"); }, "active_tenant_unavailable: active tenant is not UTF-8"},
      {"oversized marker", [&] { write_marker(repeat('t', 201)); },
       "active_tenant_invalid: active tenant marker must be a bounded regular file"},
      {"no device identity", [&] { stdfs::remove(home.state_dir() / "device-identity.json"); },
       "device_identity_missing_with_pending_rollback: pending rollback evidence exists without a strict device "
       "identity"},
  };
  // Kept so that the last case's deletion can be undone with the same device id. A newly generated
  // identity would no longer match the scope of the pending entry.
  const std::string identity = read_file(home.state_dir() / "device-identity.json");
  for (const Case& c : cases) {
    // Starts each case from a good marker, so a wrong mode or content left by the previous case
    // cannot cause the error being checked.
    write_marker("tenant-1");
    c.make();
    EXPECT_EQ(verdict(reconcile_rollback_store()), c.expected) << c.label;
    write_file(home.state_dir() / "device-identity.json", identity);
    ::chmod((home.state_dir() / "device-identity.json").c_str(), 0600);
  }
  // The same marker faults with nothing pending are no error.
  stdfs::remove_all(store() / pending.reference);
  write_marker("tenant-1", 0644);
  EXPECT_EQ(verdict(reconcile_rollback_store()), "ok");
}

TEST_F(ReconcileTest, ManyFailedCallsAndCommittedWritesDoNotHaltTheNextStart) {
  // 5,000 unarmed contracts of failed calls, all past their expiry.
  for (int i = 0; i < 5000; ++i) fabricate(RollbackPhase::snapshotted, now() - kDay);
  // 5,000 entries are more than the 4,096 the scan allows, so this succeeds only because expired
  // unarmed contracts are removed instead of being held against that bound.
  auto first = reconcile_rollback_store();
  ASSERT_TRUE(first) << verdict(first);
  EXPECT_EQ(first->expiredUnarmedRemoved, 5000u);
  EXPECT_TRUE(entries().empty());

  // 5,000 committed writes, all within their retention: the oldest undo points go.
  const std::uint64_t base = now() - kDay;
  std::vector<std::string> by_age;
  for (int i = 0; i < 5000; ++i) by_age.push_back(fabricate(RollbackPhase::committed, base + i).reference);
  auto second = reconcile_rollback_store();
  ASSERT_TRUE(second) << verdict(second);
  EXPECT_EQ(second->undoPointsDropped, 5000u - 3072u);
  EXPECT_EQ(entries().size(), 3072u);
  // 5,000 - 3,072 = 1,928 entries go, which are indexes 0 to 1927. Index 1927 is thus the last one
  // dropped and 1928 the oldest one kept.
  EXPECT_FALSE(stdfs::exists(store() / by_age[1927]));
  EXPECT_TRUE(stdfs::exists(store() / by_age[1928]));
  auto trimmed = audit_lines("rollback.startup_recovery_trimmed");
  // Two passes have run by now, but the first only removed expired contracts and wrote no trimmed
  // event.
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_EQ(trimmed[0]["details"]["undoPointsDropped"], 1928);

  // Unfinished contracts above the bound still stop start-up.
  for (int i = 0; i < 1100; ++i) fabricate(RollbackPhase::snapshotted, now());
  EXPECT_EQ(verdict(reconcile_rollback_store()),
            "ok");  // 4,172 entries: the finished ones are trimmed back to 3,072 in all
  // Now 1,100 + 4,100 = 5,200 entries are unfinished. Dropping every finished one would still
  // leave more than 4,096, so the pass fails instead of discarding a live contract.
  for (int i = 0; i < 4100; ++i) fabricate(RollbackPhase::snapshotted, now());
  EXPECT_EQ(verdict(reconcile_rollback_store()),
            "rollback_recovery_overflow: rollback store exceeds the bounded 4096-entry recovery scan");
}

TEST_F(ReconcileTest, AContractWhoseFileThePersonChangedIsKeptAndSkipped) {
  write_file(h() / "a.txt", "old");
  const RollbackContract c = prepared_write("a.txt", "agent");
  // The file now matches neither the snapshot "old" nor the journaled digest of "agent", so a
  // restore would destroy an edit that the contract knows nothing about.
  write_file(h() / "a.txt", "person");  // edited after the interrupted write

  auto report = reconcile_rollback_store();
  ASSERT_TRUE(report) << verdict(report);
  EXPECT_EQ(read_file(h() / "a.txt"), "person");
  EXPECT_EQ(report->setAside, 1u);
  EXPECT_EQ(report->setAsideReferences, std::vector<std::string>{c.reference});
  EXPECT_EQ(read_file(c.entry_dir / "target-0.bin"), "old");  // the snapshot is kept
  auto events = audit_lines("rollback.startup_recovery_set_aside");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["details"]["reference"], c.reference);
  EXPECT_EQ(events[0]["details"]["errorKind"], "rollback_target_mismatch");

  // The next start skips it without a new event, even without an active tenant.
  stdfs::remove(home.state_dir() / "active-tenant");
  auto again = reconcile_rollback_store();
  ASSERT_TRUE(again) << verdict(again);
  // setAside counts the contracts that stand aside, including those from earlier starts, while
  // setAsideReferences lists only the ones newly put there. A second pass therefore gives 1 and an
  // empty list.
  EXPECT_EQ(again->setAside, 1u);
  EXPECT_TRUE(again->setAsideReferences.empty());
  EXPECT_EQ(audit_lines("rollback.startup_recovery_set_aside").size(), 1u);
}

// Beyond its content, the person may change the file's mode, link it a second time, or put a
// folder or a link in its place: each is kept like a content change, and the start goes on.
TEST_F(ReconcileTest, AContractWhoseFileChangedInKindOrModeIsSetAsideToo) {
  // The changes need nothing from the test but the file path, so captureless lambdas stored as
  // plain function pointers are enough.
  const struct {
    const char* name;
    void (*change)(const stdfs::path& file);
    const char* kind;
  } cases[] = {
      {"mode", [](const stdfs::path& f) { ::chmod(f.c_str(), 0640); }, "rollback_prestate_mismatch"},
      {"hard link", [](const stdfs::path& f) { stdfs::create_hard_link(f, f.string() + ".second"); },
       "hardlink_refused"},
      {"folder",
       [](const stdfs::path& f) {
         stdfs::remove(f);
         stdfs::create_directory(f);
       },
       "path_changed"},
      {"link",
       [](const stdfs::path& f) {
         stdfs::remove(f);
         // The link points to a name that does not exist. Finding a link where the file was is
         // enough for path_changed, whether or not it leads anywhere.
         stdfs::create_symlink("elsewhere.txt", f);
       },
       "path_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file because contracts set aside earlier stay in the store for the
    // rest of the loop.
    const stdfs::path file = h() / (std::string(c.name) + ".txt");
    write_file(file, "old");
    ::chmod(file.c_str(), 0600);
    const RollbackContract contract = prepared_write(file.string(), "agent");
    c.change(file);

    auto report = reconcile_rollback_store();
    ASSERT_TRUE(report) << verdict(report);
    // Exactly one reference is expected in each round, although the store also holds the contracts
    // of the rounds before.
    EXPECT_EQ(report->setAsideReferences, std::vector<std::string>{contract.reference});
    EXPECT_EQ(read_file(contract.entry_dir / "target-0.bin"), "old");
    auto events = audit_lines("rollback.startup_recovery_set_aside");
    ASSERT_FALSE(events.empty());
    // The log keeps the events of earlier cases, so the latest one is at the end.
    EXPECT_EQ(events.back()["details"]["reference"], contract.reference);
    EXPECT_EQ(events.back()["details"]["errorKind"], c.kind);
    auto again = reconcile_rollback_store();
    EXPECT_TRUE(again) << verdict(again);
  }
}

// An interrupted write whose folder now leads into a protected place: undoing it would write
// there, so it is set aside like a changed file and nothing there is touched.
TEST_F(ReconcileTest, AnInterruptedWriteWhoseFolderBecameALinkIntoAProtectedPlaceIsSetAside) {
  write_file(h() / ".ssh" / "authorized_keys", "owner key\n");
  // Both folders hold a file of the same name. If the restore followed the link made below, it
  // would write "old" over the protected file, which the content check would show.
  write_file(h() / "d" / "authorized_keys", "old");
  const RollbackContract c = prepared_write("~/d/authorized_keys", "agent");
  // The written file moves away with its folder, and the old folder name then becomes a link. The
  // path in the contract is unchanged as text but now ends inside .ssh.
  stdfs::rename(h() / "d", h() / "d.before");
  stdfs::create_symlink(h() / ".ssh", h() / "d");

  auto report = reconcile_rollback_store();
  ASSERT_TRUE(report) << verdict(report);
  EXPECT_EQ(report->recovered, 0u);
  EXPECT_EQ(report->setAsideReferences, std::vector<std::string>{c.reference});
  EXPECT_EQ(read_file(h() / ".ssh" / "authorized_keys"), "owner key\n");
  // One entry means that only the original file is there; a temporary file created during an
  // attempted restore would make it two.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(h() / ".ssh"), stdfs::directory_iterator()), 1);
  auto events = audit_lines("rollback.startup_recovery_set_aside");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["details"]["errorKind"], "path_changed");
  auto again = reconcile_rollback_store();
  ASSERT_TRUE(again) << verdict(again);
  EXPECT_EQ(again->setAside, 1u);
}

TEST_F(ReconcileTest, AnEvidenceLogThatCannotBeWrittenFailsTheReconciliation) {
  // A directory cannot be opened for appending even by root, so this fails where permission bits
  // might not. The store is empty, which leaves the pass's own event as the thing that cannot be
  // recorded.
  stdfs::create_directories(home.state_dir() / "audit.log.jsonl");  // a directory where the log goes
  auto report = reconcile_rollback_store();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, "evidence_log_unwritable");
}

}  // namespace
}  // namespace orrivel::files::testing

namespace orrivel::files::testing {
namespace {

// Lets a setup context be built without a desktop. Each hook returns a default Status, which
// counts as success.
class NullHost : public setup::SetupHost {
 public:
  Status install_tray() override { return {}; }
  Status register_global_shortcuts() override { return {}; }
  Status install_deep_link_handler() override { return {}; }
  Status listen_reopen_wizard() override { return {}; }
};

class ReconcileAtStartupTest : public ReconcileTest {
 protected:
  void SetUp() override {
    // The base setup goes first, since the recovery step needs the identity and marker it makes.
    // The recorder is installed before the step runs so that its events are caught.
    ReconcileTest::SetUp();
    shell::set_app(&recorder);
  }
  // The recorder is a member and dies with the fixture, so the global pointer to it has to be
  // cleared first.
  void TearDown() override { shell::set_app(nullptr); }
  // Finds the step by name and runs it alone, without the other setup steps. If the name is not
  // found the returned Status is still a success, but ADD_FAILURE has already failed the test.
  Status run_rollback_step() {
    NullHost host;
    setup::SetupContext context{host, {}};
    for (const setup::SetupStep& step : setup::setup_steps())
      if (step.name == "rollback-store") return step.run(context);
    ADD_FAILURE() << "no rollback-store step";
    return {};
  }
  shell::RecordingShell recorder;
};

TEST_F(ReconcileAtStartupTest, AnUnsafeStoreLatchesTheHaltAndTellsThePages) {
  ASSERT_TRUE(rollback_store_dir());
  write_file(store() / "stray", "x");
  ::testing::internal::CaptureStderr();
  // The step reports success even though recovery failed. The failure shows up in the halt state,
  // the log, stderr and the events, which are checked one by one below.
  EXPECT_TRUE(run_rollback_step());  // start-up goes on
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[rollback-recovery] rollback_recovery_unsafe_entry: rollback store contains a non-directory or "
                     "linked entry. Autonomy remains halted.\n"),
            std::string::npos)
      << err;
  const HaltState state = halt_state_snapshot();
  EXPECT_TRUE(state.halted);
  EXPECT_TRUE(state.releaseBlocked);
  auto failed = audit_lines("rollback.startup_recovery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["severity"], "critical");
  EXPECT_EQ(failed[0]["details"]["errorKind"], "rollback_recovery_unsafe_entry");
  auto events = recorder.events();
  // The order counts: the diagnostic with the cause comes first and the halt notice second.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "orrivel:startup-recovery-diagnostic");
  EXPECT_EQ(events[0].payload["kind"], "rollback_recovery_unsafe_entry");
  EXPECT_EQ(events[1].name, "orrivel:input-halted");
  // A failed pass is logged under its own kind and must not also write the event of a completed
  // one.
  EXPECT_TRUE(audit_lines("rollback.startup_recovery").empty());
}

TEST_F(ReconcileAtStartupTest, AChangedFileIsReportedWithoutHalting) {
  write_file(h() / "a.txt", "old");
  prepared_write("a.txt", "agent");
  write_file(h() / "a.txt", "person");
  EXPECT_TRUE(run_rollback_step());
  EXPECT_FALSE(halt_state_snapshot().halted);
  auto events = recorder.events();
  // A contract set aside sends the diagnostic alone; a second event here would be the halt notice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "orrivel:startup-recovery-diagnostic");
  EXPECT_EQ(events[0].payload["kind"], "rollback_target_mismatch");
  EXPECT_EQ(read_file(h() / "a.txt"), "person");
}

}  // namespace
}  // namespace orrivel::files::testing
