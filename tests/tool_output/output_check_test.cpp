// The envelope check, the per-tool shape check, the drift event, the rotation test, the reference
// binding digests, the roll-back through the rollback store and the summary texts.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/files/rollback.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/output_envelope.h"
#include "bridge/tools/audit_record.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// The base is a copy, so one fixture serves many rows. Objects are merged member by member, at
// depth too: a null for connected inside state removes that one and keeps the rest of state.
// Arrays and other values are replaced whole. As null removes, a patch cannot set a member to
// null.
json with(json base, const json& patch) {
  base.merge_patch(patch);  // a null in the patch removes the member
  return base;
}

const std::string kHex(64, 'a');
const std::string kAsset = "local-file:sha256:" + std::string(64, '0');

struct ShapeCase {
  const char* tool;
  json output;
  bool matches;
};

TEST(OutputShapeTest, FamiliesAcceptTheirShapeAndRefuseEachKindOfDeparture) {
  // The fixtures below are each accepted unchanged, so a row that patches one member is refused
  // for that member alone.
  const json selfcheck = {{"status", "warn"}, {"appVersion", "0.2.76"}, {"ok", 3}, {"warn", 1}, {"fail", 0},
                          {"checks", json::array()}, {"summary", "1 warning"}};
  // The second digest is in upper case so that the accepted row covers both cases. For
  // newDeviceId, 16 characters pass and 15 are refused.
  const json rotation = {{"transactionId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                         {"oldDeviceSha256", kHex},
                         {"newDeviceSha256", std::string(64, 'F')},
                         {"newDeviceId", std::string(16, 'd')},
                         {"phase", "committed"},
                         {"reonboardingRequired", true},
                         {"globalHaltReleased", false}};
  // A negative chat id is valid, and 4000 is the highest count of chars: 4001 and 0 are refused.
  const json notify = {{"delivered", true}, {"chatId", -1001234}, {"chars", 4000}};
  // Has no exitCode, so the null for it in a row below changes nothing and the unknown member
  // alone causes the refusal. While truncated is false no path is needed; once true, one such as
  // stderrPath has to be there.
  const json shell = {{"command", "ls"},     {"args", json::array()}, {"cwd", "/"},          {"stdout", ""},
                      {"stderr", ""},        {"timedOut", false},     {"halted", false},     {"approvalPending", false},
                      {"truncated", false},  {"durationMs", 3},       {"stdoutBytes", 0},    {"stderrBytes", 0}};
  // The ref 4294967295 is the largest value of 32 unsigned bits; 4294967296 is refused. The
  // truncation marker is a string among records, accepted after them but refused in front of them.
  const json snapshot = {{"url", "https://a.test/"},
                         {"title", "A"},
                         {"elementCount", 2},
                         {"elements", {{{"ref", 4294967295u}, {"tag", "a"}, {"name", "x"}}, array_truncation_marker(3)}}};
  const json write = {{"path", "/h/a"}, {"bytes", 3}, {"created", true}, {"rollbackReference", "rollback-v2-x"}};
  const json job = {{"id", "j1"}, {"status", "queued"}, {"goal", "g"}};
  const json vault_get = {{"consented", true}, {"secretDisplayed", false}, {"secretHeldHostSideOnly", true},
                          {"retrieved", {{"password", true}, {"totp", false}, {"notes", false}}}, {"name", "bank"}};
  const json launch = {{"app", "Files"}, {"launched", true}};
  const json connected = {{"state", {{"channelId", "teams"}, {"connected", true}, {"paired", true}}},
                          {"oneTimeSecret", nullptr},
                          {"note", nullptr}};

  // 2 to the power 63 is one above the largest signed 64-bit integer, so it is no chat id. The
  // UUID may be dashed, plain, braced or a URN, but the one that lacks its last digit is refused.
  // A web address may have an upper-case scheme; an asset digest, unlike a device digest, must be
  // in lower case.
  const ShapeCase cases[] = {
      // Unsigned integers: any integer >= 0, however stored; 3.0 and -1 are not.
      {"runtime.selfcheck", selfcheck, true},
      {"runtime.selfcheck", with(selfcheck, {{"ok", json(std::int64_t{3})}}), true},
      {"runtime.selfcheck", with(selfcheck, {{"ok", 3.0}}), false},
      {"runtime.selfcheck", with(selfcheck, {{"ok", -1}}), false},
      {"runtime.selfcheck", with(selfcheck, {{"status", "warning"}}), false},
      {"runtime.selfcheck", with(selfcheck, {{"extra", 1}}), false},  // exact count
      {"runtime.selfcheck", with(selfcheck, {{"summary", ""}}), false},
      // Positive integers.
      {"keyboard.type", {{"typedChars", 1}}, true},
      {"keyboard.type", {{"typedChars", 0}}, false},
      // UUID forms, digests of either case, byte lengths.
      {"security.rotateDeviceIdentity", rotation, true},
      {"security.rotateDeviceIdentity", with(rotation, {{"transactionId", "0f8fad5bd9cb469fa16570867728950e"}}), true},
      {"security.rotateDeviceIdentity", with(rotation, {{"transactionId", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}}), true},
      {"security.rotateDeviceIdentity", with(rotation, {{"transactionId", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}}), true},
      {"security.rotateDeviceIdentity", with(rotation, {{"transactionId", "0f8fad5b-d9cb-469f-a165-70867728950"}}), false},
      {"security.rotateDeviceIdentity", with(rotation, {{"oldDeviceSha256", std::string(63, 'a') + "g"}}), false},
      {"security.rotateDeviceIdentity", with(rotation, {{"newDeviceId", std::string(15, 'd')}}), false},
      {"security.rotateDeviceIdentity", with(rotation, {{"globalHaltReleased", true}}), false},
      // Alternative member names and signed ranges.
      {"telegram.notify", notify, true},
      {"telegram.notify", with(notify, {{"chatId", nullptr}, {"chat_id", 5}}), true},
      {"telegram.notify", with(notify, {{"chars", 4001}}), false},
      {"telegram.notify", with(notify, {{"chars", 0}}), false},
      {"telegram.notify", with(notify, {{"chatId", json(std::uint64_t{1} << 63)}}), false},
      {"telegram.status", {{"enabled", true}, {"paired", false}, {"awaiting_pairing_code", false}}, true},
      {"telegram.status", {{"enabled", true}, {"paired", false}, {"awaitingPairingCode", false}, {"bot_username", 3}}, false},
      {"cursor.scroll", {{"scrolled", true}, {"horizontal", -3}, {"vertical", 0}}, true},
      {"cursor.move", {{"x", 1.5}, {"y", -2}}, true},
      // Exactly one of two members, arrays of records.
      {"jobs.status", {{"job", job}}, true},
      {"jobs.status", {{"jobs", json::array()}}, true},
      {"jobs.status", {{"job", job}, {"jobs", json::array({job})}}, false},
      {"jobs.status", {{"jobs", json::array({with(job, {{"goal", 1}})})}}, false},
      {"jobs.create", {{"job", job}}, true},
      // "Only" lists and conditional members.
      {"shell.run", shell, true},
      {"shell.run", with(shell, {{"exitCode", nullptr}, {"unknown", 1}}), false},
      {"shell.run", with(shell, {{"truncated", true}}), false},
      {"shell.run", with(shell, {{"truncated", true}, {"stderrPath", "/tmp/e"}}), true},
      {"browser.snapshot", snapshot, true},
      {"browser.snapshot", with(snapshot, {{"elements", {{{"ref", 4294967296u}, {"tag", "a"}, {"name", "x"}}}}}), false},
      {"browser.snapshot", with(snapshot, {{"elements", {array_truncation_marker(3), {{"ref", 1}, {"tag", "a"}, {"name", "x"}}}}}), false},
      {"browser.snapshot", with(snapshot, {{"safety", "ok"}, {"extra", 1}}), false},
      {"apps.launch", launch, true},
      {"apps.launch", with(launch, {{"sha256", kHex}, {"canonicalPath", "/usr/bin/x"}}), true},
      {"apps.launch", with(launch, {{"canonicalPath", ""}}), false},
      {"apps.launch", with(launch, {{"app", " "}}), false},
      // Forbidden members, vocabulary of references and asset ids.
      {"vault.get", vault_get, true},
      {"vault.get", with(vault_get, {{"secret", "x"}}), false},
      {"files.write", write, true},
      {"files.write", with(write, {{"rollbackReference", "rollback-v1-x"}}), false},
      {"files.copy", {{"from", "/a"}, {"to", "/b"}, {"bytes", 0}, {"assetId", kAsset}}, true},
      {"files.copy", {{"from", "/a"}, {"to", "/b"}, {"bytes", 0}, {"assetId", "local-file:sha256:" + std::string(64, 'A')}}, false},
      {"browser.open", {{"opened", true}, {"url", "HTTPS://a.test"}}, true},
      {"browser.open", {{"opened", true}, {"url", "ftp://a.test"}}, false},
      {"channels.send", {{"delivered", false}, {"channelId", "c"}, {"chars", 1}}, false},
      // A connection result names its channel inside its state; the secret and the note are texts
      // or null.
      {"channels.enableTeams", connected, true},
      {"channels.connect", with(connected, {{"oneTimeSecret", "abcd2345"}, {"note", "Send the token."}}), true},
      {"channels.connect", with(connected, {{"note", 3}}), false},
      {"channels.connect", with(connected, {{"oneTimeSecret", false}}), false},
      {"channels.enableTeams", with(connected, {{"state", {{"connected", nullptr}}}}), false},
      {"channels.enableTeams",
       {{"state", json::object()}, {"channelId", "teams"}, {"connected", true}, {"oneTimeSecret", nullptr}}, false},
      // A tool without a known shape never matches.
      {"files.nonexistent", json::object(), false},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(output_shape_matches(c.tool, c.output), c.matches) << c.tool << " " << c.output;
}

// The file must lie directly in the directory, under an absolute path and with .png in lower case;
// a doubled slash is accepted.
TEST(OutputShapeTest, ScreenCapturePathsMustLieInTheCapturesDirectory) {
  testing::TempHome home;
  const std::string captures = (home.state_dir() / "captures").string();
  struct Case {
    std::string path;
    bool matches;
  } cases[] = {
      {captures + "/shot.png", true},
      {captures + "//shot.png", true},
      {captures + "/shot.PNG", false},
      {captures + "/sub/shot.png", false},
      {"captures/shot.png", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(output_shape_matches("screen.capture", {{"bytes", 10}, {"path", c.path}}), c.matches) << c.path;
  // The path is the one accepted above, so the missing HOME alone causes the refusal. Declared
  // after home, this guard is destroyed before it.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(output_shape_matches("screen.capture", {{"bytes", 10}, {"path", captures + "/shot.png"}}));
}

// The check has three outcomes: an error for an output that cannot be delivered, true for the
// expected shape, and false for drift, which is still delivered and leaves one audit record. The
// steps share one log, so their order counts: the refusals and the match must leave it empty
// before the drift writes to it.
TEST(OutputEnvelopeTest, RefusesNonObjectsAndOversizeAndRecordsDrift) {
  testing::TempHome home;
  const tools::ToolDefinition& send = *tools::find_local_tool("channels.send");
  for (const json& bad : {json::array(), json("x"), json(1)}) {
    auto r = check_output_envelope(send, "tenant-1", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "host_check_failed");
    EXPECT_EQ(r.error().message,
              "host_check_failed:output_envelope \u2014 channels.send produced a non-object output. This is a defect in "
              "an Lumivane check, not a policy decision about the request; report it and do not retry the identical call.");
  }
  // The text alone fills the cap, and the 8 bytes of JSON around it push the output over.
  auto big = check_output_envelope(send, "tenant-1", {{"t", std::string(kOutputEnvelopeCap, 'a')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), (ErrorRecord{"output_too_large",
                                      "local tool output exceeds 262144 bytes and could not be trimmed. Narrow the request: "
                                      "read a window with offset and limit, list a deeper path, or filter the query."}));

  // Compares the value held by the result. Testing only for success would let false through, since
  // drift is no error either.
  EXPECT_EQ(check_output_envelope(send, "tenant-1", {{"delivered", true}, {"channelId", "c"}, {"chars", 2}}), true);
  EXPECT_TRUE(testing::read_file(home.state_dir() / "audit.log.jsonl").empty());

  EXPECT_EQ(check_output_envelope(send, "tenant-1", {{"delivered", false}, {"channelId", "c"}, {"chars", 2}}), false);
  const std::string log = testing::read_file(home.state_dir() / "audit.log.jsonl");
  // Exactly one line feed means one record, which also lets the whole log be parsed as one JSON
  // document.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  const json line = json::parse(log);
  EXPECT_EQ(line["kind"], "agent.tool.output_shape_drift");
  EXPECT_EQ(line["severity"], "warn");
  EXPECT_EQ(line["surface"], "broker");
  EXPECT_EQ(line["tenantId"], "tenant-1");
  EXPECT_EQ(line["summary"], "channels.send returned an output whose shape the validator did not expect; delivered anyway");
  // The record lists the names of the members in sorted order and none of their values, so the
  // content of the output does not get into it.
  EXPECT_EQ(line["details"], (json{{"toolName", "channels.send"}, {"keys", {"channelId", "chars", "delivered"}}}));
}

TEST(OutputEnvelopeTest, DriftIsDeliveredEvenWhenTheAuditLogCannotBeWritten) {
  testing::TempHome home;
  std::filesystem::create_directories(home.path());
  // A plain file in the place of the state directory makes creating the log below it fail. The
  // home is created first so that this file can be written.
  testing::write_file(home.state_dir(), "not a directory");
  EXPECT_EQ(check_output_envelope(*tools::find_local_tool("channels.send"), "t", {{"delivered", false}}), false);
}

// Four things have to hold: the rotation tool, an object, the phase committed, and a release flag
// that is false. Each refusal below breaks one of them.
TEST(OutputEnvelopeTest, CommittedRotationWithTheHaltHeld) {
  const json held = {{"phase", "committed"}, {"globalHaltReleased", false}};
  EXPECT_TRUE(rotation_committed_with_halt_held("security.rotateDeviceIdentity", held));
  EXPECT_FALSE(rotation_committed_with_halt_held("security.rotateDeviceIdentity", with(held, {{"globalHaltReleased", true}})));
  // The null removes the flag: absence does not count as a halt still held.
  EXPECT_FALSE(rotation_committed_with_halt_held("security.rotateDeviceIdentity", with(held, {{"globalHaltReleased", nullptr}})));
  EXPECT_FALSE(rotation_committed_with_halt_held("security.rotateDeviceIdentity", with(held, {{"phase", "prepared"}})));
  EXPECT_FALSE(rotation_committed_with_halt_held("runtime.restart", held));
  EXPECT_FALSE(rotation_committed_with_halt_held("security.rotateDeviceIdentity", json::array()));
}

// Each expected text is a compact JSON array written out by hand: the previous digest, the kind,
// and the keyed digest of the reference, so the reference itself does not appear in it. Spacing or
// order may not change, as the digest covers the exact bytes.
TEST(OutputEnvelopeTest, BindingDigestsChainOverTheKeyedReferenceDigest) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const std::string ref_digest = tools::keyed_digest(key, "rollback-v2-abc");
  // Without a predecessor the first element is a bare null, which no string can equal because
  // strings are quoted.
  EXPECT_EQ(*rollback_reference_binding_digest(key, std::nullopt, "rollback-v2-abc"),
            tools::keyed_digest(key, R"([null,"rollback_reference",")" + ref_digest + R"("])"));
  const std::string first = *rollback_reference_binding_digest(key, "prev", "rollback-v2-abc");
  EXPECT_EQ(first, tools::keyed_digest(key, R"(["prev","rollback_reference",")" + ref_digest + R"("])"));
  // Here the digest just computed is the predecessor, so a changed first link changes this one
  // too. The 4 goes in as a number, without quotes.
  EXPECT_EQ(*staging_reference_binding_digest(key, first, "stage-1", 4),
            tools::keyed_digest(key, R"([")" + first + R"(","staging_reference",")" + tools::keyed_digest(key, "stage-1") +
                                         R"(",4])"));
}

// Records the order of the store's operations, failing where told.
class FakeStore : public RollbackRestorer {
 public:
  mutable std::vector<std::string> calls;
  // An error set here makes its operation fail, but only after the call has been noted, so calls
  // lists attempts and not successes.
  std::optional<ErrorRecord> open_error, lock_error, restore_error;
  mutable bool lock_held = false;

  // Its lifetime is the lock: the constructor sets the flag and the destructor clears it. It
  // points into the store, which has to outlive it.
  struct Lock : MutationLock {
    bool* held;
    explicit Lock(bool* h) : held(h) { *held = true; }
    ~Lock() override { *held = false; }
  };
  Result<std::unique_ptr<Contract>> open_reference(std::string_view reference, const RollbackScopeIds& scope) const override {
    calls.push_back("open " + std::string(reference) + " " + scope.turn_id);
    if (open_error) return fail(*open_error);
    return std::make_unique<Contract>();
  }
  Result<std::unique_ptr<MutationLock>> lock_mutations() const override {
    calls.push_back("lock");
    if (lock_error) return fail(*lock_error);
    return std::make_unique<Lock>(&lock_held);
  }
  // Notes whether a lock object is alive at this moment; taking the lock and dropping it too early
  // would read as unlocked.
  Status restore(const Contract&, const RollbackScopeIds&) const override {
    calls.push_back(lock_held ? "restore locked" : "restore unlocked");
    if (restore_error) return fail(*restore_error);
    return {};
  }
};

TEST(OutputEnvelopeTest, RollBackOpensLocksAndRestoresOrPassesTheStoreErrorOn) {
  const RollbackScopeIds scope{"t", "d", "turn-1"};
  const json output = {{"rollbackReference", "rollback-v2-r"}};
  {
    FakeStore store;
    // An output without a reference in string form has nothing to undo and succeeds with or
    // without a scope, leaving the store untouched.
    for (const json& none : {json::array(), json{{"rollbackReference", 5}}, json{{"path", "/a"}}}) {
      EXPECT_TRUE(roll_back_output_effect(none, std::nullopt, store));
      EXPECT_TRUE(roll_back_output_effect(none, scope, store));
    }
    EXPECT_TRUE(store.calls.empty());
    // Only when there is a reference does a missing scope become an error.
    EXPECT_EQ(roll_back_output_effect(output, std::nullopt, store).error(),
              (ErrorRecord{"rollback_scope_unavailable", "rollback-bearing output had no host-derived execution scope"}));
    ASSERT_TRUE(roll_back_output_effect(output, scope, store));
    EXPECT_EQ(store.calls, (std::vector<std::string>{"open rollback-v2-r turn-1", "lock", "restore locked"}));
    EXPECT_FALSE(store.lock_held);
  }
  const ErrorRecord e{"rollback_target_mismatch", "target changed"};
  // One store for each step that can fail, so every error is seen to come back unchanged.
  FakeStore failing_open, failing_lock, failing_restore;
  failing_open.open_error = ErrorRecord{"rollback_contract_mismatch", "rollback reference has an unsupported format"};
  failing_lock.lock_error = ErrorRecord{"rollback_lock_poisoned", "rollback mutation lock poisoned"};
  failing_restore.restore_error = e;
  EXPECT_EQ(roll_back_output_effect(output, scope, failing_open).error(), *failing_open.open_error);
  // One call means that neither the lock nor the restore was tried after the failed opening.
  EXPECT_EQ(failing_open.calls.size(), 1u);
  EXPECT_EQ(roll_back_output_effect(output, scope, failing_lock).error(), *failing_lock.lock_error);
  EXPECT_EQ(roll_back_output_effect(output, scope, failing_restore).error(), e);
  EXPECT_FALSE(failing_restore.lock_held);
}

TEST(OutputEnvelopeTest, SummaryTextsCutOnCharacters) {
  EXPECT_EQ(path_argument_display(json::array(), "path"), "an unnamed path");
  EXPECT_EQ(path_argument_display({{"path", 3}}, "path"), "an unnamed path");
  EXPECT_EQ(path_argument_display({{"path", ""}}, "path"), "");
  // One slash, 298 letters and one two-byte character are 300 characters but 301 bytes. It passes
  // uncut, so the limit counts characters; one z more brings the ellipsis.
  const std::string p300 = "/" + std::string(298, 'a') + "\u00e9";
  EXPECT_EQ(path_argument_display({{"path", p300}}, "path"), p300);
  EXPECT_EQ(path_argument_display({{"path", p300 + "z"}}, "path"), p300 + "\u2026");
  EXPECT_EQ(cut_to_characters("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

}  // namespace
}  // namespace orrivel::local_tool_broker

namespace orrivel::local_tool_broker {
namespace {

// Joins the roll-back to the real store. The reference has the accepted prefix but was not issued
// in this temporary home. Comparing with the error of a direct opening shows that it is passed on
// unchanged, without fixing its text here.
TEST(OutputEnvelopeTest, TheFileRollbackStoreRefusesAReferenceItNeverIssued) {
  testing::TempHome home;
  const std::string reference = "rollback-v2-00000000-0000-4000-8000-000000000000";
  auto r = roll_back_output_effect({{"rollbackReference", reference}}, RollbackScopeIds{"tenant", "device", "turn"},
                                   file_rollback_store());
  ASSERT_FALSE(r);
  auto direct = files::open_rollback_reference(reference, {"tenant", "device", "turn"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error(), direct.error());
}

}  // namespace
}  // namespace orrivel::local_tool_broker
