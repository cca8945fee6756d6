// The match of an approved call against its exact-action approval, value by value, and the
// dispatcher's use of it.
#include "bridge/local_tool_broker/approval_match.h"
#include "material_approval/material_support.h"

namespace orrivel::material_testing {
namespace {

// Checks that an approval admits only the call it was made for, first by calling
// match_material_approval directly and then through the dispatcher. matching() builds an envelope,
// an approval and an identity that agree, and the table test spoils them one value at a time. The
// dispatcher test files approvals in the call's context and follows one call from two refusals to
// a single execution and a refused replay. The clock of the table test stands still at this value,
// so time limits can be met to the millisecond.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The three inputs of one match: the call, its approval, and the digests that the approval's own
// digests are held against.
struct Fixture {
  InvocationEnvelope envelope;
  ExactActionApproval approval;
  ExecutionIdentity identity;
};

// Builds a trio that is accepted at kNow. The approval copies its session, turn, tool, schema,
// nonce and digests from the envelope and identity, so a default changed there stays consistent
// here.
Fixture matching() {
  Fixture f;
  f.envelope.brokerSessionId = "material-s";
  f.envelope.turnId = "turn";
  f.envelope.sequence = 1;
  f.envelope.toolName = "vault.get";
  f.envelope.schemaSha256 = std::string(64, 'c');
  f.envelope.requiredCapabilities = {"vault:read-secret", "files:read"};
  f.envelope.nonce = "material-" + std::string(32, 'd');
  f.envelope.expiresAtMs = kNow + 60'000;
  // The three digests differ from each other, so a match that compared the wrong pair would fail.
  f.identity.authoritySha256 = std::string(64, '1');
  f.identity.invocationSha256 = std::string(64, '2');
  f.identity.argsSha256 = std::string(64, '3');
  auto& a = f.approval;
  a.approvalId = "step-up-x";
  a.authoritySha256 = f.identity.authoritySha256;
  a.brokerSessionId = f.envelope.brokerSessionId;
  a.turnId = f.envelope.turnId;
  a.toolName = f.envelope.toolName;
  a.schemaSha256 = f.envelope.schemaSha256;
  a.invocationSha256 = f.identity.invocationSha256;
  a.argsSha256 = f.identity.argsSha256;
  a.nonce = f.envelope.nonce;
  a.requiredCapabilities = {"files:read", "vault:read-secret"};  // the same set in another order
  a.confirmationMethod = "owner_confirmation";
  a.issuedAtMs = kNow;
  // Ends at the same millisecond as the envelope, the latest expiry that passes; one more is the
  // "outlives the envelope" case.
  a.expiresAtMs = kNow + 60'000;
  a.sequence = 1;
  return f;
}

TEST(MaterialApprovalMatch, EveryBoundValueMustMatch) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool matches;
  };
  // Issue times from kNow - 300'000 through kNow pass, and one millisecond beyond either end
  // fails. An expiry equal to kNow still passes, while kNow - 1 does not. Spoiling the envelope or
  // the identity counts as much as spoiling the approval, and the schema case, 'C' for 'c', shows
  // that digest text is compared with its case.
  const std::vector<Case> cases = {
      {"as minted", [](Fixture&) {}, true},
      {"password", [](Fixture& f) { f.approval.confirmationMethod = "password"; }, true},
      {"biometric", [](Fixture& f) { f.approval.confirmationMethod = "biometric"; }, true},
      {"security key", [](Fixture& f) { f.approval.confirmationMethod = "security_key"; }, true},
      {"other method", [](Fixture& f) { f.approval.confirmationMethod = "owner_confirmed_card"; }, false},
      {"no method", [](Fixture& f) { f.approval.confirmationMethod.clear(); }, false},
      {"issued 300,000 ms ago", [](Fixture& f) { f.approval.issuedAtMs = kNow - 300'000; }, true},
      {"issued 300,001 ms ago", [](Fixture& f) { f.approval.issuedAtMs = kNow - 300'001; }, false},
      {"issued in the future", [](Fixture& f) { f.approval.issuedAtMs = kNow + 1; }, false},
      {"expires now", [](Fixture& f) { f.approval.expiresAtMs = kNow; }, true},
      {"expired", [](Fixture& f) { f.approval.expiresAtMs = kNow - 1; }, false},
      {"outlives the envelope", [](Fixture& f) { f.approval.expiresAtMs = f.envelope.expiresAtMs + 1; }, false},
      {"authority", [](Fixture& f) { f.identity.authoritySha256[0] = 'f'; }, false},
      {"invocation", [](Fixture& f) { f.identity.invocationSha256[0] = 'f'; }, false},
      {"arguments", [](Fixture& f) { f.identity.argsSha256[0] = 'f'; }, false},
      {"session", [](Fixture& f) { f.envelope.brokerSessionId += "x"; }, false},
      {"turn", [](Fixture& f) { f.envelope.turnId += "x"; }, false},
      {"sequence", [](Fixture& f) { f.envelope.sequence = 2; }, false},
      {"tool", [](Fixture& f) { f.envelope.toolName = "vault.list"; }, false},
      {"schema", [](Fixture& f) { f.envelope.schemaSha256[0] = 'C'; }, false},
      {"nonce", [](Fixture& f) { f.envelope.nonce += "x"; }, false},
      {"a capability more", [](Fixture& f) { f.envelope.requiredCapabilities.push_back("files:write"); }, false},
      {"a capability less", [](Fixture& f) { f.approval.requiredCapabilities.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case, so changes do not add up and a refusal can be put down to the one
    // value changed.
    Fixture f = matching();
    c.change(f);
    auto matched = match_material_approval(f.envelope, f.approval, f.identity, kNow);
    EXPECT_EQ(matched.has_value(), c.matches) << c.name;
    if (!matched) {
      // Every mismatch gives this one error, so the answer does not tell which value differed.
      EXPECT_EQ(matched.error(), (ErrorRecord{"approval_denied", "material action approval does not match this invocation"}))
          << c.name;
    }
  }
}

using MaterialDispatcherApproval = MaterialTest;

// Takes one call through four runs: its approval filed under another reference, a spoiled
// approval, the right one, and the same call again. The envelope stays the same throughout, so the
// last run repeats the nonce and sequence of the one that executed.
TEST_F(MaterialDispatcherApproval, AReferencedApprovalMustBeKnownAndMatch) {
  PreparedCall call = prepare("files.deletePermanent", {{"path", "/home/owner/old.txt"}});
  call.envelope.approvalRef = "step-up-1";
  // The approval's digests must be made with the key of the call's own context, since the
  // dispatcher's values could not equal them under another key.
  const auto key = call.ctx.digestKey.span();
  ExactActionApproval a;
  a.approvalId = "step-up-1";
  a.authoritySha256 = authority_digest(key, call.ctx.authority);
  a.brokerSessionId = call.envelope.brokerSessionId;
  a.turnId = call.envelope.turnId;
  a.toolName = call.envelope.toolName;
  a.schemaSha256 = call.envelope.schemaSha256;
  // Taken after approvalRef was set, so it is computed from the envelope exactly as it will be
  // dispatched.
  a.invocationSha256 = invocation_envelope_digest(key, call.envelope);
  a.argsSha256 = json_value_digest(key, call.envelope.args);
  a.nonce = call.envelope.nonce;
  a.requiredCapabilities = call.envelope.requiredCapabilities;
  a.confirmationMethod = "owner_confirmation";
  a.issuedAtMs = call.now_ms;
  a.expiresAtMs = call.envelope.expiresAtMs;
  a.sequence = call.envelope.sequence;
  call.ctx.capturedHostFacts = deletion_facts();

  // Under another reference the approval is unknown; spoiled it does not match; as minted the
  // call is admitted with its approval claim and runs.
  call.ctx.approvals.emplace("step-up-other", a);
  // std::get throws when the variant holds another type, so an outcome that is not an error fails
  // the test too.
  auto unknown = testing::DispatchProducer::run(call);
  EXPECT_EQ(std::get<ErrorRecord>(unknown), (ErrorRecord{"approval_denied", "material action approval is unknown"}));

  call.ctx.approvals.clear();
  ExactActionApproval spoiled = a;
  spoiled.nonce += "x";
  call.ctx.approvals.emplace("step-up-1", spoiled);
  auto mismatch = testing::DispatchProducer::run(call);
  EXPECT_EQ(std::get<ErrorRecord>(mismatch).message, "material action approval does not match this invocation");
  // The refusal is on record as a rejected row, and the empty executed list shows that the tool's
  // effect was not reached.
  EXPECT_EQ(rows(call).back(), (Row{"rejected", "dispatch_rejected", "approval_denied"}));
  EXPECT_TRUE(executed.empty());

  // In a standard map emplace leaves an existing key alone, so without this the spoiled approval
  // would stay under "step-up-1".
  call.ctx.approvals.clear();
  call.ctx.approvals.emplace("step-up-1", a);
  auto ran = testing::DispatchProducer::run(call);
  ASSERT_TRUE(std::holds_alternative<CompletedToolCall>(ran)) << dispatch_testing::kind_of(ran) << " "
                                                              << dispatch_testing::message_of(ran);
  EXPECT_EQ(executed.size(), 1u);
  // A second run of the same approved call is a replay.
  auto replay = testing::DispatchProducer::run(call);
  // The count of executed calls stays at 1 below, so the replay was stopped before the effect.
  EXPECT_EQ(dispatch_testing::kind_of(replay), "replay_detected");
  EXPECT_EQ(executed.size(), 1u);
}

}  // namespace
}  // namespace orrivel::material_testing
