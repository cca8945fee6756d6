/*
 * Follows a rollback contract through its life: minting takes a snapshot, arming compares the
 * target with it, a prepared record journals the new digest, publishing replaces the file, and a
 * restore puts the old state back. Some tests run a whole governed write, while others call the
 * steps singly to stop between two of them; the manifest phase, the snapshot and the target then
 * show how far things got. The journal hook and the emergency stop live outside the fixture, so
 * what sets them must also clear them, or later tests would be affected.
 */
#include <fcntl.h>

#include <mutex>
#include <thread>

#include "bridge/files/internal.h"
#include "bridge/input_halt.h"
#include "bridge/secure_random.h"
#include "files/rollback_fixture.h"

namespace orrivel::files::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::write_file;

// The journal points passed, for tests that care about the order of durable steps.
std::mutex g_points_mutex;
// Global because record_point is a plain function with no object to write into. The mutex is there
// for journal steps reached from more than one thread.
std::vector<std::string> g_journal_points;
void record_point(std::string_view point) {
  std::lock_guard lock(g_points_mutex);
  // Copies the text, since the view need not stay valid after the hook returns.
  g_journal_points.emplace_back(point);
}
// Records journal points while it is in scope. The list is cleared before the hook is installed,
// so points from earlier tests do not count, and the destructor removes the hook even when an
// assertion leaves the test early.
struct RecordPoints {
  RecordPoints() {
    g_journal_points.clear();
    detail::set_journal_hook_for_testing(record_point);
  }
  ~RecordPoints() { detail::set_journal_hook_for_testing(nullptr); }
  bool saw(std::string_view p) const { return std::find(g_journal_points.begin(), g_journal_points.end(), p) != g_journal_points.end(); }
};

// Engages the stop in the middle of a write, once the prepared record is reached and before the
// new content is published.
void engage_at_prepared(std::string_view point) {
  if (point == "prepared") engage_halt("test", false);
}

class RollbackContractTest : public RollbackTest {
 protected:
  void TearDown() override { release_halt(); }
  // Grows an empty file to the given size without writing data, so files of many megabytes cost
  // almost nothing. Size limits see the full length.
  void sparse(const stdfs::path& p, off_t size) {
    write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  }
};

TEST_F(RollbackContractTest, TimeToLiveRunsFromOneNanosecondToExactlyADay) {
  write_file(h() / "a.txt", "x");
  const std::string refused = "invalid_args: rollback contract ttl must be between one nanosecond and 24 hours";
  EXPECT_EQ(verdict(create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 86400s)), "ok");
  // 86400 s is exactly 24 hours and is accepted; a single nanosecond more is not, so the limit is
  // compared at full precision and not in milliseconds.
  EXPECT_EQ(verdict(create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 86400s + 1ns)), refused);
  EXPECT_EQ(verdict(create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 0ns)), refused);
  // 999,999 ns is one short of a millisecond. The lifetime is cut to whole milliseconds and not
  // rounded, which gives 1500 and not 1501.
  auto c = create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 1500ms + 999999ns);
  auto m = manifest_of(*c);
  EXPECT_EQ(m.expiresAtMs - m.createdAtMs, 1500u);
}

TEST_F(RollbackContractTest, MintingRefusalsLeaveNoEntry) {
  write_file(h() / "a.txt", "x");
  // 2,097,152 bytes lies between the two caps, above 1,048,576 for a text write and below
  // 33,554,432 for a binary one. The same file is thus refused here and accepted at the end of the
  // test.
  write_file(h() / "big.bin", std::string(2 * 1048576, 'b'));
  // 41,943,040 bytes, which is above the binary cap too.
  sparse(h() / "huge.bin", 40 * 1048576);
  write_file(h() / ".ssh/config", "Host *");
  stdfs::create_directory(h() / "dir");
  struct Case {
    std::vector<std::string> targets;
    RollbackOperation op;
    std::string expected;
  };
  // The first case names one file in a relative and an absolute form, so targets must be compared
  // after their paths are resolved and not as text.
  const std::vector<Case> cases = {
      {{"a.txt", (h() / "a.txt").string()}, RollbackOperation::batch, "invalid_args: rollback targets must be unique"},
      {{"big.bin"}, RollbackOperation::write,
       "rollback_too_large: " + (h() / "big.bin").string() + " exceeds the 1048576-byte rollback cap"},
      {{"huge.bin"}, RollbackOperation::binary_write,
       "rollback_too_large: " + (h() / "huge.bin").string() + " exceeds the 33554432-byte rollback cap"},
      {{"~/.ssh/config"}, RollbackOperation::write,
       "protected_path: " + (h() / ".ssh/config").string() +
           " is protected host credential, browser, keychain, or authority state (ssh_credentials); generic file "
           "tools cannot access it"},
      {{"missing/x.txt"}, RollbackOperation::write,
       "parent_not_found: " + (h() / "missing").string() + " must exist before minting an unborn-target rollback"},
      {{"dir"}, RollbackOperation::write,
       "unsupported_file_type: rollback target " + (h() / "dir").string() + " must be a regular file"},
      {{"/"}, RollbackOperation::write, "unsafe_target: filesystem roots cannot be rollback targets"},
      {{"  "}, RollbackOperation::write, "invalid_args: path is empty"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(create_rollback_contract(scope, c.op, c.targets, 60s)), c.expected) << c.targets[0];
  EXPECT_EQ(verdict(create_rollback_contract(scope, RollbackOperation::binary_write, {"big.bin"}, 60s)), "ok");
  EXPECT_EQ(entries().size(), 1u);  // only the accepted binary write

  if (::geteuid() != 0) {
    stdfs::create_symlink(h() / "dir", h() / "via-link");
    EXPECT_EQ(create_rollback_contract(scope, RollbackOperation::write, {"via-link/new.txt"}, 60s).error().kind,
              "symlink_refused");
  }
}

TEST_F(RollbackContractTest, BatchAggregateCapStopsAtTheFifthLargeFile) {
  std::vector<std::string> targets;
  for (int i = 0; i < 5; ++i) {
    // Each file is 30 MiB and passes the 32 MiB cap for a single one. Four make 125,829,120 bytes,
    // still under the total of 134,217,728; the fifth brings it to 157,286,400.
    sparse(h() / ("f" + std::to_string(i)), 30 * 1048576);
    targets.push_back("f" + std::to_string(i));
  }
  EXPECT_EQ(verdict(create_rollback_contract(scope, RollbackOperation::batch, targets, 60s)),
            "rollback_too_large: batch pre-state exceeds the 134217728-byte aggregate cap");
  // A refusal at the last target must not leave an entry with the targets already handled.
  EXPECT_TRUE(entries().empty());
}

TEST_F(RollbackContractTest, GovernedWriteCommitsAndKeepsTheFileMode) {
  write_file(h() / "kept.txt", "old content");
  ::chmod((h() / "kept.txt").c_str(), 0644);
  auto replaced = governed_write("kept.txt", "new");
  ASSERT_TRUE(replaced) << verdict(replaced);
  EXPECT_EQ(read_file(h() / "kept.txt"), "new");
  EXPECT_EQ(mode_of(h() / "kept.txt"), 0644u);
  EXPECT_TRUE(replaced->existed);
  EXPECT_EQ(replaced->previous_bytes, 11u);
  EXPECT_EQ(replaced->bytes, 3u);

  auto created = governed_write("fresh.txt", "hello");
  ASSERT_TRUE(created) << verdict(created);
  EXPECT_TRUE(created->created);
  // A file with no earlier state gets 0600, while the replaced one above kept its 0644.
  EXPECT_EQ(mode_of(h() / "fresh.txt"), 0600u);
  EXPECT_EQ(created->path, (h() / "fresh.txt").string());

  // The result of a write carries just the reference, so the contract is opened again from it
  // together with the scope.
  auto opened = open_rollback_reference(replaced->rollback_reference, scope);
  ASSERT_TRUE(opened);
  const RollbackManifest m = manifest_of(*opened);
  EXPECT_EQ(m.phase, RollbackPhase::committed);
  EXPECT_EQ(m.targets[0].contentSha256, sha256_hex("old content"));
  EXPECT_EQ(m.targets[0].postEffectSha256, sha256_hex("new"));
  EXPECT_EQ(read_file(opened->entry_dir / "target-0.bin"), "old content");
  for (auto& e : stdfs::directory_iterator(h())) EXPECT_FALSE(e.path().filename().native().ends_with(".tmp"));

  // One byte over the cap. This contract is already committed, yet the message is about the size,
  // so the length is checked before the contract.
  EXPECT_EQ(write_binary_file_governed(*opened, scope, "kept.txt", std::string(33554433, 'x')).error().message,
            "33554433 bytes exceeds the 33554432-byte cap for a binary write");
}

TEST_F(RollbackContractTest, ArmingIsRepeatableUntilTheEffectIsJournaled) {
  write_file(h() / "a.txt", "old");
  const RollbackContract c = mint({"a.txt"});
  const std::vector<stdfs::path> targets{h() / "a.txt"};
  EXPECT_EQ(verdict(arm_rollback_contract(c, scope, RollbackOperation::write, targets)), "ok");
  // Arming only checks and does not use the contract up, so repeating it is fine. It counts as a
  // replay once the write below has journaled its effect.
  EXPECT_EQ(verdict(arm_rollback_contract(c, scope, RollbackOperation::write, targets)), "ok");
  EXPECT_EQ(verdict(arm_rollback_contract(c, scope, RollbackOperation::edit, targets)),
            "rollback_contract_mismatch: rollback contract scope or operation does not match this mutation");
  EXPECT_EQ(verdict(arm_rollback_contract(c, {"tenant-1", "device-1", "turn-9"}, RollbackOperation::write, targets)),
            "rollback_contract_mismatch: rollback contract scope or operation does not match this mutation");
  EXPECT_EQ(verdict(arm_rollback_contract(c, scope, RollbackOperation::write, {h() / "b.txt"})),
            "rollback_contract_mismatch: rollback contract targets do not exactly match this mutation");

  ASSERT_TRUE(write_file_governed(c, scope, "a.txt", "new", RollbackOperation::write));
  const std::string replayed =
      "rollback_contract_replayed: rollback mutation contract has already been armed, committed, or restored";
  EXPECT_EQ(verdict(arm_rollback_contract(c, scope, RollbackOperation::write, targets)), replayed);
  EXPECT_EQ(verdict(write_file_governed(c, scope, "a.txt", "again", RollbackOperation::write)), replayed);
  EXPECT_EQ(read_file(h() / "a.txt"), "new");

  // One nanosecond is cut to zero milliseconds, so expiry equals creation. The sleep moves the
  // clock past it, which makes the result certain.
  auto short_lived = create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 1ns);
  std::this_thread::sleep_for(3ms);
  EXPECT_EQ(verdict(arm_rollback_contract(*short_lived, scope, RollbackOperation::write, targets)),
            "rollback_contract_expired: rollback contract expired before mutation");
}

TEST_F(RollbackContractTest, PreStateChangesSinceTheSnapshotAreRefused) {
  const stdfs::path a = h() / "a.txt";
  struct Case {
    std::string label;
    std::function<void()> change;
    std::string expected;
  };
  // The two chmod cases end in different messages: taking away all write bits is reported as
  // changed metadata, and other changes to the bits as a changed mode.
  const std::vector<Case> cases = {
      {"edited by someone else", [&] { write_file(a, "theirs"); },
       "rollback_prestate_mismatch: " + a.string() + " changed after rollback snapshot publication"},
      {"mode narrowed", [&] { ::chmod(a.c_str(), 0640); },
       "rollback_prestate_mismatch: " + a.string() + " mode changed after snapshot"},
      {"made read-only", [&] { ::chmod(a.c_str(), 0444); },
       "rollback_prestate_mismatch: " + a.string() + " metadata changed after snapshot"},
      {"deleted", [&] { stdfs::remove(a); },
       "rollback_prestate_mismatch: " + a.string() + " changed after rollback snapshot publication"},
  };
  for (const Case& c : cases) {
    // Removing the file first gets rid of the read-only one left by an earlier case and gives each
    // contract a new file to snapshot.
    stdfs::remove(a);
    write_file(a, "old");
    ::chmod(a.c_str(), 0644);
    const RollbackContract contract = mint({"a.txt"});
    c.change();
    // Read after the change and not before it, so the later comparison shows that the refused
    // write left the other party's version as it was.
    const std::string before = read_file(a);
    EXPECT_EQ(verdict(write_file_governed(contract, scope, "a.txt", "new", RollbackOperation::write)), c.expected)
        << c.label;
    EXPECT_EQ(read_file(a), before) << c.label;
  }
}

TEST_F(RollbackContractTest, ASnapshotThatNoLongerMatchesItsDigestIsRefused) {
  write_file(h() / "a.txt", "old");
  const RollbackContract c = mint({"a.txt"});
  const stdfs::path snap = c.entry_dir / "target-0.bin";
  ::chmod(snap.c_str(), 0600);
  // The manifest still holds the digest of "old", so the snapshot no longer proves what the file
  // contained, and the write stops before touching the target.
  write_file(snap, "forged");
  EXPECT_EQ(verdict(write_file_governed(c, scope, "a.txt", "new", RollbackOperation::write)),
            "rollback_hash_mismatch: rollback snapshot content does not match its durable digest");
  // The content is still forged, yet the error is now about the links, so the link count is
  // checked before the digest.
  stdfs::create_hard_link(snap, c.entry_dir / "extra");
  EXPECT_EQ(verdict(write_file_governed(c, scope, "a.txt", "new", RollbackOperation::write)),
            "rollback_corrupt: rollback snapshot has multiple hard links");
  EXPECT_EQ(read_file(h() / "a.txt"), "old");
}

TEST_F(RollbackContractTest, RestorePutsBackTheSnapshottedState) {
  write_file(h() / "a.txt", "old");
  ::chmod((h() / "a.txt").c_str(), 0640);
  auto changed = governed_write("a.txt", "new");
  auto created = governed_write("b.txt", "made");
  ASSERT_TRUE(changed && created);

  auto c1 = open_rollback_reference(changed->rollback_reference, scope);
  auto restored = restore_under_rollback_lock(*c1, scope);
  ASSERT_TRUE(restored) << verdict(restored);
  EXPECT_TRUE(restored->restored);
  EXPECT_EQ(restored->targets, std::vector<std::string>{(h() / "a.txt").string()});
  EXPECT_EQ(read_file(h() / "a.txt"), "old");
  EXPECT_EQ(mode_of(h() / "a.txt"), 0640u);
  EXPECT_EQ(manifest_of(*c1).phase, RollbackPhase::restored);

  auto c2 = open_rollback_reference(created->rollback_reference, scope);
  ASSERT_TRUE(restore_under_rollback_lock(*c2, scope));
  // The snapshot recorded that b.txt did not exist, so restoring it means deleting the file.
  EXPECT_FALSE(stdfs::exists(h() / "b.txt"));

  // Nothing to change: "restored" without passing "restoring", and restored false.
  auto c3 = mint({"a.txt"});
  // Installed only now, so that the points of the two restores above are not among those recorded.
  RecordPoints points;
  auto unchanged = restore_under_rollback_lock(c3, scope);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->restored);
  EXPECT_TRUE(points.saw("restored"));
  EXPECT_FALSE(points.saw("restoring"));
  // The contract is already restored at this point, and a foreign tenant is still refused with a
  // scope error.
  EXPECT_EQ(verdict(restore_under_rollback_lock(c3, {"tenant-2", "device-1", "turn-1"})),
            "rollback_contract_mismatch: rollback scope does not match the host-issued contract");
}

TEST_F(RollbackContractTest, RestoreRefusesATargetChangedByAThirdParty) {
  write_file(h() / "a.txt", "old");
  write_file(h() / "b.txt", "b-old");
  auto c = create_rollback_contract(scope, RollbackOperation::batch, {"a.txt", "b.txt"}, 60s);
  ASSERT_TRUE(c);
  RollbackManifest m = *arm_rollback_contract(*c, scope, RollbackOperation::batch, {h() / "a.txt", h() / "b.txt"});
  // The digests belong to the targets by position, a.txt first and b.txt second.
  ASSERT_TRUE(record_post_effect(c->entry_dir, m, {sha256_hex("a-new"), sha256_hex("b-new")}));
  write_file(h() / "a.txt", "a-new");  // the effect reached the first target
  write_file(h() / "b.txt", "someone else");
  EXPECT_EQ(verdict(restore_under_rollback_lock(*c, scope)),
            "rollback_target_mismatch: " + (h() / "b.txt").string() +
                " does not match either the snapshotted or committed state");
  // a.txt on its own could have been restored. It stays at "a-new", so all targets are checked
  // before one is changed, and a batch is not left half undone.
  EXPECT_EQ(read_file(h() / "a.txt"), "a-new");  // nothing changed
  EXPECT_EQ(manifest_of(*c).phase, RollbackPhase::prepared);

  // After a failed mutation: the restore runs, and its own failure is reported with both errors.
  auto guard = lock_rollback_mutations();
  const ErrorRecord e = batch_restore_failed_error(*c, scope, {"io_error", "disk full"});
  EXPECT_EQ(e.kind, "transaction_restore_failed");
  EXPECT_EQ(e.message, "batch failed (io_error: disk full), and synchronous rollback also failed "
                       "(rollback_target_mismatch: " + (h() / "b.txt").string() +
                       " does not match either the snapshotted or committed state); recovery reference " +
                       c->reference + " remains durable");
  // Now a.txt is in its committed state and b.txt in its snapshotted one. Both are accepted, the
  // restore succeeds, and the caller gets the original error back unchanged.
  write_file(h() / "b.txt", "b-old");
  EXPECT_EQ(batch_restore_failed_error(*c, scope, {"io_error", "disk full"}), (ErrorRecord{"io_error", "disk full"}));
  EXPECT_EQ(read_file(h() / "a.txt"), "old");
  EXPECT_EQ(manifest_of(*c).phase, RollbackPhase::restored);
}

TEST_F(RollbackContractTest, TheEmergencyStopLeavesTheOldContentInPlace) {
  write_file(h() / "a.txt", "old");
  const RollbackContract c = mint({"a.txt"});
  // The contract is minted before the hook is set, because minting is refused as well once the
  // stop is engaged, as the last check shows.
  detail::set_journal_hook_for_testing(engage_at_prepared);
  auto r = write_file_governed(c, scope, "a.txt", "new", RollbackOperation::write);
  detail::set_journal_hook_for_testing(nullptr);
  EXPECT_EQ(verdict(r), "input_halted: the emergency stop is engaged, so nothing may be written or deleted. Release it "
                        "from the Lumivane window to continue.");
  EXPECT_EQ(read_file(h() / "a.txt"), "old");
  // Nothing was published, so the contract is finished at once and start-up has nothing to undo.
  EXPECT_EQ(manifest_of(c).phase, RollbackPhase::restored);
  EXPECT_EQ(create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 60s).error().kind, "input_halted");
}

TEST_F(RollbackContractTest, PublicationLeavesNoTemporaryFileOnFailure) {
  stdfs::create_directory(h() / "d");
  write_file(h() / "d/a.txt", "old");
  // The target is a directory now: the rename fails after the temporary file was written.
  EXPECT_FALSE(publish_via_temp_file(h() / "d", "x", false, 0, "label"));
  // The temporary file is made beside its target, so for the target d it would be in the home
  // folder and not inside d.
  EXPECT_FALSE(stdfs::exists(h() / publish_temp_name("label")));
  // A leftover temporary file is never reused or followed.
  write_file(h() / "d" / publish_temp_name("label"), "stale");
  EXPECT_EQ(publish_via_temp_file(h() / "d/a.txt", "x", false, 0, "label").error().kind, "already_exists");
  EXPECT_EQ(read_file(h() / "d/a.txt"), "old");
  EXPECT_EQ(verdict(publish_via_temp_file("/", "x", false, 0, "l")), "unsafe_target: cannot replace a filesystem root");
}

TEST_F(RollbackContractTest, ConcurrentWritersToOneFileSerialize) {
  write_file(h() / "a.txt", "0");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, mismatched{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Minting and writing are separate calls, so another thread can publish in between. The
      // loser's snapshot is then out of date, and arming refuses it.
      auto c = create_rollback_contract(scope, RollbackOperation::write, {"a.txt"}, 60s);
      if (!c) {
        ADD_FAILURE() << "contract: " << c.error().kind << ": " << c.error().message;
        return;
      }
      auto r = write_file_governed(*c, scope, "a.txt", std::to_string(i), RollbackOperation::write);
      if (r) ok++;
      else if (r.error().kind == "rollback_prestate_mismatch") mismatched++;
      else ADD_FAILURE() << "write: " << r.error().kind << ": " << r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  // Each writer that lost the race saw a pre-state other than its snapshot; none wrote blindly.
  EXPECT_GE(ok.load(), 1);
  // The sum shows that each thread ended in one of the two permitted ways, even if no race was
  // lost in this run.
  EXPECT_EQ(ok.load() + mismatched.load(), 8);
}

}  // namespace
}  // namespace orrivel::files::testing
