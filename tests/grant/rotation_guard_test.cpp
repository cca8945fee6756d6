/*
 * Checks how two stored rotation records, a journal and a deny store, gate device and standing
 * authority. Both carry a MAC made with an integrity key kept in the same directory. The first
 * fixture signs records itself, so it can store altered text and observe the readers and guards;
 * the second goes through `write_rotation_journal` and `write_deny_store` and examines what lands
 * on disk. The records depend on each other: once the journal is past its deny phase, a missing
 * deny store is an error and not an empty list. A journal that fails to read counts as a pending
 * rotation.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/secure_random.h"
#include "grant_fixture.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using grant_testing::GrantTest;
using testing::read_file;

// Stands in for the rotation transaction, which is the only writer of these records.
class RotationGuard : public GrantTest {
 protected:
  fsys::path dir() const { return home.state_dir() / "security-rotation"; }
  fsys::path journal_path() const { return dir() / "device-rotation-journal-v1.json"; }
  fsys::path deny_path() const { return dir() / "device-rotation-deny-v1.json"; }

  // Id and digest of the new device are set together or both left empty. The old device is 64 `b`
  // characters and not the fixture's identity, so retiring it does not block the device that the
  // guards are asked about.
  RotationJournal journal(RotationPhase phase, std::optional<std::string> new_device = std::nullopt) const {
    RotationJournal j;
    j.transactionId = uuid_v4();
    j.tenantId = tenant;
    j.principalId = "owner";
    j.oldDeviceId = std::string(64, 'b');
    j.oldDeviceSha256 = sha256_hex(j.oldDeviceId);
    j.latchProofSha256 = std::string(64, 'c');
    j.argsSha256 = std::string(64, 'd');
    j.expiresAtMs = 5;
    j.phase = phase;
    if (new_device) {
      j.newDeviceId = *new_device;
      j.newDeviceSha256 = sha256_hex(*new_device);
    }
    j.updatedAtMs = 6;
    return j;
  }

  // Takes the record by value, so the caller's copy keeps its old content. A record that already
  // holds a MAC may be passed again after an edit, as the version case does; the old MAC is
  // overwritten.
  std::string signed_text(nlohmann::ordered_json record) {
    auto key = rotation_integrity_key();
    EXPECT_TRUE(key);
    record["integrityHmacSha256"] = rotation_state_mac(record, *key);
    return json::dump_compact(record);
  }

  // A failed `ASSERT_TRUE` in a helper returns from the helper alone: the calling test is marked
  // as failed but runs on.
  void store(const fsys::path& path, const std::string& text) { ASSERT_TRUE(write_rotation_state(path, text)); }
  void store_journal(const RotationJournal& j) { store(journal_path(), signed_text(rotation_journal_json(j))); }

  // Folds the result into one comparable string, `kind: message`. A verified journal and an absent
  // one both give the empty string.
  std::string journal_error() {
    auto j = rotation_journal_io();
    return j ? std::string() : j.error().kind + ": " + j.error().message;
  }
};

TEST_F(RotationGuard, AbsentRecordsMeanNoRotation) {
  EXPECT_FALSE(rotation_pending());
  // An absent journal is a success holding `nullopt`. That is distinct from an error, which would
  // make `rotation_pending` true.
  EXPECT_EQ(rotation_journal_io().value(), std::nullopt);
  EXPECT_EQ(is_device_denied(identity.deviceId).value(), false);
  EXPECT_TRUE(ensure_device_authority_allowed(identity.deviceId));
  EXPECT_TRUE(ensure_standing_authority_allowed(identity.deviceId));
  // Reading creates nothing, not even the integrity key.
  EXPECT_FALSE(fsys::exists(dir()));
}

// The guards part ways at the commit. Device authority returns once the journal is no longer
// pending, while standing authority stays refused in the committed cases too. There the journal's
// new device decides the reason: if it equals the device being asked about, the answer is
// re-onboarding, otherwise it is the same refusal as during the rotation.
TEST_F(RotationGuard, JournalPhasesDecideBothGuards) {
  const ErrorRecord device_off{"security_rotation_required",
                               "device authority is disabled while security rotation is pending"};
  const ErrorRecord standing_off{"security_rotation_required",
                                 "standing authority is disabled while device rotation is pending"};
  const ErrorRecord reonboard{"security_reonboarding_required",
                              "automatic standing authority is disabled after device rotation; explicit trusted "
                              "re-onboarding is required"};
  struct Case {
    RotationPhase phase;
    std::optional<std::string> new_device;
    bool pending;
    std::optional<ErrorRecord> standing;
  } cases[] = {
      {RotationPhase::journal_created, std::nullopt, true, standing_off},
      {RotationPhase::identity_staged, identity.deviceId, true, standing_off},
      {RotationPhase::committed, std::nullopt, false, standing_off},
      {RotationPhase::committed, std::string(64, 'e'), false, standing_off},
      {RotationPhase::committed, identity.deviceId, false, reonboard},
  };
  // A journal past its deny phase always has a deny store beside it; it holds the retired device.
  DenyStore deny;
  deny.entries.push_back({uuid_v4(), tenant, std::string(64, 'b'), sha256_hex(std::string(64, 'b'))});
  store(deny_path(), signed_text(deny_store_json(deny)));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rotation_phase_name(c.phase)) + (c.new_device ? " with new device" : ""));
    store_journal(journal(c.phase, c.new_device));
    EXPECT_EQ(rotation_pending(), c.pending);
    auto device = ensure_device_authority_allowed(identity.deviceId);
    EXPECT_EQ(device.has_value(), !c.pending);
    if (c.pending) {
      EXPECT_EQ(device.error(), device_off);
    }
    auto standing = ensure_standing_authority_allowed(identity.deviceId);
    ASSERT_FALSE(standing);
    EXPECT_EQ(standing.error(), *c.standing);
  }

  // A pending rotation stops the standing-grant read before the grant file is looked at: a
  // symbolic link planted at the grant path is not even reported.
  store_journal(journal(RotationPhase::librarian_purged));
  // Creating the link needs its parent directory, so this call has to succeed first.
  ASSERT_TRUE(standing_grant_dir(grant_testing::grant_path()));
  fsys::create_symlink("/nonexistent", grant_testing::grant_path());
  auto verified = read_verified_standing_grant(tenant, grant_testing::kNow);
  ASSERT_FALSE(verified);
  // The read fails with the device guard's error, not the standing guard's, although this journal
  // makes both refuse.
  EXPECT_EQ(verified.error(), device_off);
}

// The expected kinds tell the layers of checking apart: `rotation_state_untrusted` for the file's
// type, size, mode or links, `rotation_state_tampered` for the MAC, `rotation_journal_tampered`
// for content that does not fit a journal, and a separate kind for the key.
TEST_F(RotationGuard, RecordsAreAuthenticatedAndOwnerOnly) {
  // `committed` is not a pending phase, so in the loop below a true `rotation_pending` has to come
  // from a failed read.
  const RotationJournal committed = journal(RotationPhase::committed, std::string(64, 'e'));
  const std::string good = signed_text(rotation_journal_json(committed));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: verifies
  } cases[] = {
      {"as written", [&] { store(journal_path(), good); }, ""},
      {"keys reordered and spaced out",
       [&] {
         // Key order and whitespace change while the values stay, and the old MAC still verifies.
         // The check therefore works on the parsed record, not on the bytes of the file.
         auto doc = *json::parse_strict(good);  // byte order of keys, not declaration order
         store(journal_path(), json::dump_pretty(doc) + "\n");
       },
       ""},
      {"an unknown member", [&] {
         auto doc = *json::parse_strict_ordered(good);
         // The stored MAC was made without this member and still verifies, so an unknown member
         // plays no part in it.
         doc["extra"] = 1;
         store(journal_path(), json::dump_compact(doc));
       }, ""},
      {"one changed byte in the phase",
       [&] {
         std::string t = good;
         // Nine characters replace nine and the JSON stays well formed, but `committee` names no
         // phase. The record is rejected as malformed before a MAC mismatch is reported.
         t.replace(t.find("committed"), 9, "committee");
         store(journal_path(), t);
       },
       "rotation_journal_tampered: rotation journal is malformed"},
      {"another valid phase",
       [&] {
         std::string t = good;
         // `latch_cleared` is a real phase name, so the record parses and it is the MAC that
         // exposes the change.
         t.replace(t.find("\"committed\""), 11, "\"latch_cleared\"");
         store(journal_path(), t);
       },
       "rotation_state_tampered: state HMAC verification failed"},
      {"MAC of 63 characters",
       [&] {
         std::string t = good;
         // The searched text is 23 characters long: 19 for the name, two quotes around it, the
         // colon and the opening quote of the value. `at` is therefore the first MAC digit.
         // Erasing one of 64 digits leaves 63, an odd number that cannot be split into bytes,
         // hence "malformed".
         auto at = t.find("\"integrityHmacSha256\":\"") + 23;
         t.erase(at, 1);
         store(journal_path(), t);
       },
       "rotation_state_tampered: state HMAC is malformed"},
      {"MAC of 62 hex characters",
       [&] {
         std::string t = good;
         auto at = t.find("\"integrityHmacSha256\":\"") + 23;
         // The remaining 62 digits still decode, to 31 bytes, so the format passes and the
         // comparison fails instead.
         t.erase(at, 2);
         store(journal_path(), t);
       },
       "rotation_state_tampered: state HMAC verification failed"},
      {"version 2",
       [&] {
         auto doc = *json::parse_strict_ordered(good);
         doc["version"] = 2;
         // Signing again after the edit gives a MAC that fits the new content, which leaves the
         // version as the reason for refusal.
         store(journal_path(), signed_text(doc));
       },
       "rotation_journal_tampered: rotation journal version is unknown"},
      {"mode 0644",
       [&] {
         // The mode is changed after the store, because the writer itself leaves a file that the
         // reader accepts.
         store(journal_path(), good);
         ::chmod(journal_path().c_str(), 0644);
       },
       "rotation_state_untrusted: rotation state ownership, mode, or link count is unsafe"},
      {"hard link",
       [&] {
         store(journal_path(), good);
         // The second name raises the link count of the journal's own file to two; its content and
         // mode are untouched.
         fsys::create_hard_link(journal_path(), dir() / "copy");
       },
       "rotation_state_untrusted: rotation state ownership, mode, or link count is unsafe"},
      {"symbolic link",
       [&] {
         // The target is a record that would verify, so the refusal concerns the link and not what
         // it leads to.
         store(dir() / "real.json", good);
         fsys::create_symlink(dir() / "real.json", journal_path());
       },
       "rotation_state_untrusted: rotation state must be a bounded regular non-link file"},
      {"65,537 bytes",
       [&] {
         store(journal_path(), good);
         // Growing the file pads it with zero bytes up to 65,536 + 1. The size error is expected,
         // not the malformed one, so length is judged before content.
         fsys::resize_file(journal_path(), 65537);
       },
       "rotation_state_untrusted: rotation state must be a bounded regular non-link file"},
      {"only a backup",
       [&] { store(dir() / "device-rotation-journal-v1.json.backup", good); }, ""},
      {"integrity key of 31 bytes",
       [&] {
         store(journal_path(), good);
         // This case has to stay last. The loop reads the key file at the start of each pass and
         // stores the same bytes again, so a case placed after this one would inherit the 31-byte
         // key.
         store(dir() / "rotation-integrity-v1.key", std::string(31, 'k'));
       },
       "rotation_integrity_key_invalid: rotation integrity key has the wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `good` was signed once with this key, so the same bytes must be in place for each case. The
    // names removed below are the files that earlier cases may have left.
    std::string key_bytes = read_file(dir() / "rotation-integrity-v1.key");
    for (const char* name : {"device-rotation-journal-v1.json", "device-rotation-journal-v1.json.backup", "copy",
                             "real.json"})
      fsys::remove(dir() / name);
    store(dir() / "rotation-integrity-v1.key", key_bytes);
    c.arrange();
    EXPECT_EQ(journal_error(), c.error);
    // Every failure keeps the guards closed.
    EXPECT_EQ(rotation_pending(), !c.error.empty());
  }
}

TEST_F(RotationGuard, DenyStoreRefusesRetiredDevices) {
  DenyStore deny;
  // The entry names the fixture's own identity, which makes the device under test the retired one.
  // An id without an entry is not denied.
  deny.entries.push_back({uuid_v4(), tenant, identity.deviceId, sha256_hex(identity.deviceId)});
  store(deny_path(), signed_text(deny_store_json(deny)));
  auto read = read_deny_store();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entries, deny.entries);
  EXPECT_TRUE(is_device_denied(identity.deviceId).value());
  EXPECT_FALSE(is_device_denied(std::string(64, 'f')).value());
  EXPECT_EQ(ensure_device_authority_allowed(identity.deviceId).error(),
            (ErrorRecord{"device_authority_permanently_denied",
                         "this device identity was permanently denied by security rotation"}));
  // The nested entries are covered by the MAC too.
  std::string t = read_file(deny_path());
  std::string other_tenant = tenant;
  // Picks a character that is sure to differ: `x` becomes `y`, and anything else becomes `x`. The
  // length and the JSON syntax stay intact, so the refusal has to come from the MAC.
  other_tenant.back() = other_tenant.back() == 'x' ? 'y' : 'x';
  t.replace(t.find(tenant), tenant.size(), other_tenant);
  store(deny_path(), t);
  EXPECT_EQ(ensure_device_authority_allowed(identity.deviceId).error(),
            (ErrorRecord{"rotation_state_tampered", "state HMAC verification failed"}));
}

TEST_F(RotationGuard, ASymlinkBelowHomeIsRefused) {
  // The state directory is moved and linked back, so the path still leads to the same content. No
  // rotation record exists there, yet the read must fail because of the link and not report an
  // absent journal.
  fsys::rename(home.state_dir(), home.path() / "real-state");
  fsys::create_symlink(home.path() / "real-state", home.state_dir());
  auto j = rotation_journal_io();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), (ErrorRecord{"rotation_state_untrusted", "rotation state path must not traverse a symbolic link"}));
  EXPECT_TRUE(rotation_pending());
  // The writer applies the same rule as the reader and does not write through the link.
  EXPECT_FALSE(write_rotation_state(dir() / "x", "y"));
}

}  // namespace
}  // namespace orrivel

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using testing::read_file;

// Goes through the real writers instead of hand-signed text. The old device here is the fixture's
// own identity, so a journal past its deny phase concerns the very device that the tests ask
// about.
class RotationWriters : public grant_testing::GrantTest {
 protected:
  fsys::path dir() const { return home.state_dir() / "security-rotation"; }

  RotationJournal journal(RotationPhase phase) const {
    RotationJournal j;
    j.transactionId = uuid_v4();
    j.tenantId = tenant;
    j.principalId = "owner";
    j.oldDeviceId = identity.deviceId;
    j.oldDeviceSha256 = sha256_hex(identity.deviceId);
    j.latchProofSha256 = std::string(64, 'c');
    j.argsSha256 = std::string(64, 'd');
    j.expiresAtMs = 5;
    j.phase = phase;
    j.updatedAtMs = 6;
    j.integrityHmacSha256 = std::string(64, '0');  // ignored by the writer
    return j;
  }
};

TEST_F(RotationWriters, JournalIsStoredInDeclarationOrderAndVerifies) {
  RotationJournal j = journal(RotationPhase::identity_staged);
  // With the new device filled in, its two members have values to carry through the round trip.
  j.newDeviceId = std::string(64, 'e');
  j.newDeviceSha256 = sha256_hex(*j.newDeviceId);
  ASSERT_TRUE(write_rotation_journal(j));

  const std::string text = read_file(dir() / "device-rotation-journal-v1.json");
  // The ordered parser keeps members as they stand in the file; a sorting one would hide a wrong
  // order.
  auto doc = json::parse_strict_ordered(text).value();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "transactionId", "tenantId", "principalId", "oldDeviceId",
                                            "oldDeviceSha256", "latchProofSha256", "argsSha256", "expiresAtMs",
                                            "phase", "newDeviceId", "newDeviceSha256", "updatedAtMs",
                                            "integrityHmacSha256"}));
  // Dumping the parsed document gives the same bytes again, which pins the compact form without
  // spaces or a trailing newline.
  EXPECT_EQ(text, json::dump_compact(doc));
  EXPECT_NE(doc["integrityHmacSha256"], std::string(64, '0'));

  auto back = rotation_journal_io();
  ASSERT_TRUE(back) << back.error().message;
  RotationJournal expected = j;
  // The writer computes the MAC itself, so the stored one is copied in before comparing; the other
  // fields must come back unchanged.
  expected.integrityHmacSha256 = doc["integrityHmacSha256"];
  EXPECT_EQ(back->value(), expected);
  EXPECT_TRUE(rotation_pending());

  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask covers the set-id and sticky bits besides the permissions, so an extra bit of either
  // sort fails the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir() / "device-rotation-journal-v1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The durable write leaves no temporary file behind.
  std::size_t entries = std::distance(fsys::directory_iterator(dir()), fsys::directory_iterator());
  EXPECT_EQ(entries, 2u);  // the journal and the integrity key
}

// The journal backs up the deny store. With no journal, or one at `journal_created`, a missing
// store reads as empty; at `old_device_denied` or `committed` a denial must already have been
// recorded, so the missing store is an error.
TEST_F(RotationWriters, DeletingTheDenyStoreDoesNotUndenyADevice) {
  const ErrorRecord missing{"rotation_deny_tampered",
                            "device deny store is missing although the rotation journal records a denied device"};
  DenyStore store;
  store.entries.push_back({uuid_v4(), tenant, identity.deviceId, sha256_hex(identity.deviceId)});
  ASSERT_TRUE(write_deny_store(store));
  auto read = read_deny_store();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entries, store.entries);
  EXPECT_TRUE(is_device_denied(identity.deviceId).value());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<ErrorRecord> error;  // none: reads as empty
  } cases[] = {
      {"no journal", [] {}, std::nullopt},
      {"journal before its deny phase", [&] { ASSERT_TRUE(write_rotation_journal(journal(RotationPhase::journal_created))); },
       std::nullopt},
      {"journal past its deny phase", [&] { ASSERT_TRUE(write_rotation_journal(journal(RotationPhase::old_device_denied))); },
       missing},
      {"committed journal", [&] { ASSERT_TRUE(write_rotation_journal(journal(RotationPhase::committed))); }, missing},
      {"a committed journal moved aside",
       [&] {
         ASSERT_TRUE(write_rotation_journal(journal(RotationPhase::committed)));
         // The new name contains a fresh UUID that the reader cannot know beforehand, so it has to
         // search the directory. Moving the journal aside must not erase the evidence of a denial.
         fsys::rename(dir() / "device-rotation-journal-v1.json", dir() / ("device-rotation-" + uuid_v4() + ".committed.json"));
       },
       missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deny store and the previous case's journal go, so each case starts without either. The
    // integrity key stays in place for the records written next.
    for (const auto& e : fsys::directory_iterator(dir()))
      if (e.path().filename() != "rotation-integrity-v1.key") fsys::remove(e.path());
    c.arrange();
    auto denied = is_device_denied(identity.deviceId);
    if (c.error) {
      ASSERT_FALSE(denied);
      EXPECT_EQ(denied.error(), *c.error);
      // The guard turns the failed lookup into a refusal: an unknown denial state does not count
      // as allowed.
      EXPECT_FALSE(ensure_device_authority_allowed(identity.deviceId));
    } else {
      ASSERT_TRUE(denied) << denied.error().message;
      EXPECT_FALSE(*denied);
    }
  }
}

TEST(RotationOutcomeJson, SevenMembersInOrder) {
  // Four values are given, in the order transaction, old digest, new id, new digest. The other
  // three members appear in the JSON without being set by the caller.
  RotationOutcome o{"t", "o", "n", "s"};
  EXPECT_EQ(json::dump_compact(rotation_outcome_json(o)),
            R"({"transactionId":"t","oldDeviceSha256":"o","newDeviceId":"n","newDeviceSha256":"s","phase":"committed",)"
            R"("reonboardingRequired":true,"globalHaltReleased":false})");
}

}  // namespace
}  // namespace orrivel
