/*
 * Checks the rollback store from its data format up to its directory entries. The first tests work
 * on manifests in memory: the scope digest, the exact JSON text, strict parsing and validation,
 * most of them starting from one sample manifest. The later ones use the fixture's temporary home,
 * where they mint contracts or place files by hand, then change modes, links or manifest contents
 * and check which error the store reports. Expected errors are often compared as whole "kind:
 * message" strings, so a reworded message breaks these tests too.
 */
#include <fcntl.h>

#include "bridge/json_strict.h"
#include "files/rollback_fixture.h"

namespace orrivel::files::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::write_file;

TEST(RollbackScopeDigest, HashesTheThreeIdentifiersWithTheirSeparators) {
  // sha256("rollback-scope-v1" NUL "tenant-1" NUL "device-1" NUL "turn-1"), computed independently.
  EXPECT_EQ(rollback_scope_digest({"tenant-1", "device-1", "turn-1"}),
            "2f88d0296e988223964ae4c7f5dde55855f0cd33d272f96e8ced90561df6a87d");
}

// Holds one target of each kind: a.txt existed and has bytes, a content hash and a snapshot, while
// b.txt did not exist and has none of these. It must stay valid as a whole, because the validation
// cases each change one thing and expect that change alone to cause the error.
RollbackManifest sample_manifest() {
  RollbackManifest m;
  m.reference = "rollback-v2-0b4c7f0e-7a0e-4a8e-9d5e-2f3c4b5a6d7e";
  m.scope = {"tenant-1", "device-1", "turn-1"};
  // Derived from the scope just set, so the two agree. Setting the scope after this line would
  // leave a digest that does not belong to it.
  m.scopeSha256 = rollback_scope_digest(m.scope);
  m.operation = RollbackOperation::edit;
  m.createdAtMs = 1000;
  m.expiresAtMs = 61000;
  // The snapshot name carries the target's index, here 0. The mode is octal with the file type
  // included: 0100644 is 32768 + 420 = 33188, the decimal number expected in the JSON.
  m.targets.push_back({"/srv/a.txt", true, 5, repeat('a', 64), std::nullopt, "target-0.bin", false, 0100644});
  m.targets.push_back({"/srv/b.txt", false, 0, std::nullopt, repeat('b', 64), std::nullopt, false, std::nullopt});
  m.phase = RollbackPhase::prepared;
  return m;
}

TEST(RollbackManifestFormat, PrettyTwoSpaceJsonInDeclaredOrderThatReadsBack) {
  const RollbackManifest m = sample_manifest();
  const std::string text = serialize_rollback_manifest(m);
  // Compared byte for byte, so indentation, key order and explicit nulls are all part of the
  // format. The raw string is broken twice to splice in the 64-character hashes.
  const std::string expected = R"({
  "version": 2,
  "reference": "rollback-v2-0b4c7f0e-7a0e-4a8e-9d5e-2f3c4b5a6d7e",
  "scopeSha256": "2f88d0296e988223964ae4c7f5dde55855f0cd33d272f96e8ced90561df6a87d",
  "scope": {
    "tenantId": "tenant-1",
    "deviceId": "device-1",
    "turnId": "turn-1"
  },
  "operation": "edit",
  "createdAtMs": 1000,
  "expiresAtMs": 61000,
  "targets": [
    {
      "target": "/srv/a.txt",
      "existed": true,
      "bytes": 5,
      "contentSha256": ")" + repeat('a', 64) + R"(",
      "postEffectSha256": null,
      "snapshotFile": "target-0.bin",
      "readonly": false,
      "mode": 33188
    },
    {
      "target": "/srv/b.txt",
      "existed": false,
      "bytes": 0,
      "contentSha256": null,
      "postEffectSha256": ")" + repeat('b', 64) + R"(",
      "snapshotFile": null,
      "readonly": false,
      "mode": null
    }
  ],
  "phase": "prepared",
  "appliedTargets": []
})";
  EXPECT_EQ(text, expected);
  auto back = parse_rollback_manifest(text);
  ASSERT_TRUE(back) << back.error().message;
  // Serializing the parsed manifest again compares all the written fields at once, without needing
  // an equality operator on the struct.
  EXPECT_EQ(serialize_rollback_manifest(*back), text);
}

TEST(RollbackManifestFormat, StrictReading) {
  // Without "phase" and "appliedTargets": snapshotted, nothing applied; unknown keys ignored.
  auto bare = orrivel::json::parse_strict_ordered(serialize_rollback_manifest(sample_manifest()));
  bare->erase("phase");
  bare->erase("appliedTargets");
  (*bare)["futureKey"] = 1;
  // The compact form also shows that the parser does not depend on the pretty layout.
  auto m = parse_rollback_manifest(orrivel::json::dump_compact(*bare));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->phase, RollbackPhase::snapshotted);
  EXPECT_TRUE(m->appliedTargets.empty());

  struct Case {
    std::string text;
    std::string message_start;
  };
  const std::string good = serialize_rollback_manifest(sample_manifest());
  // Each call edits a fresh copy of the good text and changes the first match only. The searched
  // text must be present: otherwise find returns npos and replace throws std::out_of_range.
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each text has one defect. The readonly case matches across the line break and its six spaces,
  // so it relies on the pretty layout; including mode 33188 ties it to the first target.
  const std::vector<Case> cases = {
      {replaced("\"version\": 2,", "\"version\": 2, \"version\": 2,"), "duplicate field `version`"},
      {replaced("\"phase\": \"prepared\"", "\"phase\": \"halfway\""), "unknown variant `halfway`"},
      {replaced("\"operation\": \"edit\"", "\"operation\": \"rename\""), "unknown variant `rename`"},
      {replaced("\"createdAtMs\": 1000", "\"createdAtMs\": -1"), "invalid value: integer `-1`"},
      {replaced("\"readonly\": false,\n      \"mode\": 33188", "\"mode\": 33188"), "missing field `readonly`"},
      {"[]", "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = parse_rollback_manifest(c.text);
    ASSERT_FALSE(r) << c.message_start;
    EXPECT_EQ(r.error().kind, "parse");
    // Only the start of the message is compared, so whatever detail the parser adds after it is
    // not pinned.
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
  // The header reader accepts a version 1 text that lacks the other manifest fields and has an
  // unknown key, so the version can be learned without a full parse.
  auto header = parse_rollback_manifest_header(R"({"version": 1, "reference": "x", "other": []})");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 1u);
}

TEST(RollbackManifestValidation, BoundsAndConsistency) {
  // Must exist before the last check, which builds a protected path below this home.
  orrivel::testing::TempHome home;
  const std::string inconsistent = "rollback_corrupt: rollback target pre-state metadata is inconsistent";
  const std::string bounds = "rollback_corrupt: rollback manifest has invalid target or lifetime bounds";
  const std::string hash = "rollback_corrupt: rollback manifest contains an invalid target or content hash";
  struct Case {
    std::string label;
    std::function<void(RollbackManifest&)> change;
    std::string expected;
  };
  // The bounds are tested from both sides. A lifetime of 86400000 ms, which is 24 hours, passes
  // and one millisecond more fails; 33554433 bytes is one over 32 MiB.
  const std::vector<Case> cases = {
      {"as written", [](RollbackManifest&) {}, "ok"},
      {"longest lifetime", [](RollbackManifest& m) { m.expiresAtMs = m.createdAtMs + 86400000; }, "ok"},
      {"a millisecond longer", [](RollbackManifest& m) { m.expiresAtMs = m.createdAtMs + 86400001; }, bounds},
      {"expires before created", [](RollbackManifest& m) { m.expiresAtMs = m.createdAtMs - 1; }, bounds},
      {"no targets", [](RollbackManifest& m) { m.targets.clear(); }, bounds},
      {"nine targets", [](RollbackManifest& m) {
         // The sample has two targets and the loop adds seven, for i from 2 to 8, which makes
         // nine. The added targets are valid in themselves, so only the count can be refused.
         m.targets.resize(2);
         for (int i = 2; i < 9; ++i)
           m.targets.push_back({"/srv/n" + std::to_string(i), false, 0, {}, {}, {}, false, {}});
       }, bounds},
      {"nine targets in a batch", [](RollbackManifest& m) {
         // The same nine targets pass once the operation is batch, so the limit on targets depends
         // on the operation.
         m.operation = RollbackOperation::batch;
         for (int i = 2; i < 9; ++i)
           m.targets.push_back({"/srv/n" + std::to_string(i), false, 0, {}, {}, {}, false, {}});
       }, "ok"},
      {"relative target", [](RollbackManifest& m) { m.targets[1].target = "srv/b.txt"; }, hash},
      {"same target twice", [](RollbackManifest& m) { m.targets[1].target = "/srv/a.txt"; }, hash},
      {"upper-case digest", [](RollbackManifest& m) { m.targets[0].contentSha256 = repeat('A', 64); }, hash},
      {"short digest", [](RollbackManifest& m) { m.targets[1].postEffectSha256 = "abc"; }, hash},
      {"too many bytes", [](RollbackManifest& m) { m.targets[0].bytes = 33554433; }, hash},
      {"unborn target names a snapshot", [](RollbackManifest& m) { m.targets[1].snapshotFile = "target-1.bin"; },
       inconsistent},
      {"snapshot of another index", [](RollbackManifest& m) { m.targets[0].snapshotFile = "target-1.bin"; },
       inconsistent},
      {"unborn target with bytes", [](RollbackManifest& m) { m.targets[1].bytes = 3; }, inconsistent},
      {"applied twice", [](RollbackManifest& m) { m.appliedTargets = {1, 1}; },
       "rollback_corrupt: rollback journal contains invalid or duplicate applied targets"},
      {"applied out of range", [](RollbackManifest& m) { m.appliedTargets = {2}; },
       "rollback_corrupt: rollback journal contains invalid or duplicate applied targets"},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case keeps one change from leaking into the next.
    RollbackManifest m = sample_manifest();
    c.change(m);
    EXPECT_EQ(verdict(validate_rollback_manifest(m)), c.expected) << c.label;
  }
  RollbackManifest m = sample_manifest();
  // The path is absolute and differs from the first target, so the checks for relative and
  // repeated targets do not apply and the protected location decides.
  m.targets[1].target = (home.path() / ".ssh/config").string();
  EXPECT_EQ(validate_rollback_manifest(m).error().kind, "protected_path");
}

class RollbackStoreTest : public RollbackTest {};

TEST_F(RollbackStoreTest, StoreDirectoryIsCreatedPrivateAndRefusedWhenLoose) {
  auto dir = rollback_store_dir();
  ASSERT_TRUE(dir) << verdict(dir);
  EXPECT_EQ(*dir, store());
  EXPECT_EQ(mode_of(store()), 0700u);
  ::chmod(store().c_str(), 0750);
  // A store with group access is refused, not quietly tightened. The mode is put back afterwards
  // so that the next check starts from a good store.
  EXPECT_EQ(verdict(rollback_store_dir()),
            "rollback_recovery_unsafe_entry: rollback store has unsafe owner or permissions");
  ::chmod(store().c_str(), 0700);

  // Lasts to the end of the test. Without HOME there is no place for the store, which is a
  // different error kind from an unsafe store.
  orrivel::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(verdict(rollback_store_dir()), "rollback_unavailable: host state directory unavailable");
}

TEST_F(RollbackStoreTest, BoundedManifestReadRefusesUnsafeFiles) {
  // Called for its side effect: it creates the store, and create_directory below makes just one
  // level.
  ASSERT_TRUE(rollback_store_dir());
  const stdfs::path dir = store() / "probe";
  stdfs::create_directory(dir);
  const stdfs::path file = dir / "manifest.json";
  // Removing the file first gives each check a new one, free of the mode and links of the one
  // before. The mode is set explicitly after writing, so the umask does not matter.
  auto put = [&](std::size_t size, mode_t mode) {
    stdfs::remove(file);
    write_file(file, std::string(size, ' '));
    ::chmod(file.c_str(), mode);
  };
  const std::string not_bounded = "rollback_recovery_unsafe_entry: rollback manifest is not a bounded real regular file";
  const std::string unsafe = "rollback_recovery_unsafe_entry: rollback manifest has unsafe owner, permissions, or link count";

  // 262144 bytes, or 256 KiB, is the largest size accepted. The content is all spaces, so a
  // successful read also shows that this step does not parse.
  put(262144, 0600);
  EXPECT_EQ(read_rollback_manifest_bounded(file)->size(), 262144u);
  put(262145, 0600);
  EXPECT_EQ(verdict(read_rollback_manifest_bounded(file)), not_bounded);
  put(10, 0640);
  EXPECT_EQ(verdict(read_rollback_manifest_bounded(file)), unsafe);
  put(10, 0600);
  // Size and mode are fine here; only the link count of two is left as a reason to refuse.
  stdfs::create_hard_link(file, dir / "second");
  EXPECT_EQ(verdict(read_rollback_manifest_bounded(file)), unsafe);
  stdfs::remove(dir / "second");
  // The real file is back to a single link and keeps its 0600 mode, so the refusal comes from the
  // symlink now standing at its name.
  stdfs::rename(file, dir / "real.json");
  stdfs::create_symlink(dir / "real.json", file);
  EXPECT_EQ(verdict(read_rollback_manifest_bounded(file)), not_bounded);
}

TEST_F(RollbackStoreTest, ReferencesResolveOnlyForTheirExactScope) {
  write_file(h() / "a.txt", "old");
  const RollbackContract c = mint({"a.txt"});
  // The prefix "rollback-v2-" has 12 characters and the UUID 36.
  EXPECT_EQ(c.reference.size(), 48u);
  EXPECT_EQ(c.entry_dir, store() / c.reference);
  EXPECT_EQ(mode_of(c.entry_dir), 0700u);
  EXPECT_EQ(mode_of(c.entry_dir / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(c.entry_dir / "target-0.bin"), 0600u);

  auto opened = open_rollback_reference(c.reference, scope);
  ASSERT_TRUE(opened) << verdict(opened);
  EXPECT_EQ(opened->entry_dir, c.entry_dir);
  EXPECT_EQ(opened->expires_at_ms, c.expires_at_ms);

  struct Case {
    std::string reference;
    RollbackScope scope;
    std::string expected;
  };
  // The cases fail at successive stages: the prefix, the token, the binding to the scope, and the
  // lookup of the entry. The scope case differs in the turn alone, and the last reference is well
  // formed but names no entry.
  const std::vector<Case> cases = {
      {"rollback-v1-x", scope, "rollback_contract_mismatch: rollback reference has an unsupported format"},
      {"rollback-v2", scope, "rollback_contract_mismatch: rollback reference has an unsupported format"},
      {"rollback-v2-not-a-uuid", scope,
       "rollback_contract_mismatch: rollback reference does not contain a valid opaque token"},
      {c.reference, {"tenant-1", "device-1", "turn-2"},
       "rollback_contract_mismatch: rollback reference is not bound to this tenant, device, and turn"},
      {"rollback-v2-00000000-0000-4000-8000-000000000000", scope,
       "io_error: inspect rollback reference directory: No such file or directory"},
  };
  for (const Case& k : cases) {
    auto r = open_rollback_reference(k.reference, k.scope);
    ASSERT_FALSE(r) << k.reference;
    EXPECT_EQ(r.error().kind + ": " + r.error().message, k.expected);
  }

  // An envelope edited in place no longer matches the digest the reference is bound to.
  auto m = manifest_of(c);
  // Only the scope changes; scopeSha256 keeps the digest of the original, so the two now disagree.
  m.scope.turnId = "turn-2";
  ASSERT_TRUE(write_rollback_manifest(c.entry_dir, m));
  EXPECT_EQ(verdict(open_rollback_reference(c.reference, scope)),
            "rollback_scope_tampered: rollback scope envelope does not match its durable digest");
  // The blank turn does not match the digest either, yet the error names the invalid identity, so
  // that check comes before the digest comparison.
  m.scope.turnId = " ";
  ASSERT_TRUE(write_rollback_manifest(c.entry_dir, m));
  EXPECT_EQ(verdict(open_rollback_reference(c.reference, scope)),
            "rollback_scope_tampered: rollback scope envelope contains invalid identity metadata");
}

TEST_F(RollbackStoreTest, AFailedManifestWriteKeepsThePreviousManifest) {
  write_file(h() / "a.txt", "old");
  const RollbackContract c = mint({"a.txt"});
  const std::string before = read_file(c.entry_dir / "manifest.json");
  RollbackManifest m = manifest_of(c);
  // Makes the new manifest differ from the stored one; otherwise the comparison with the earlier
  // text could not show whether it had been replaced.
  m.phase = RollbackPhase::prepared;
  ::chmod(c.entry_dir.c_str(), 0500);  // no new temporary file can be created
  // Root ignores directory permission bits, so the write would succeed. The attempt is skipped
  // then, and the checks below hold trivially.
  if (::geteuid() != 0) {
    auto written = write_rollback_manifest(c.entry_dir, m);
    EXPECT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("create ")) << written.error().message;
  }
  ::chmod(c.entry_dir.c_str(), 0700);
  EXPECT_EQ(read_file(c.entry_dir / "manifest.json"), before);
  std::size_t files = 0;
  // Adds one for each name ending in ".tmp", so the sum counts temporary files left behind.
  for (auto& e : stdfs::directory_iterator(c.entry_dir)) files += e.path().filename().native().ends_with(".tmp");
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace orrivel::files::testing
