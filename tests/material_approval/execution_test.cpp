// The owner's approval of a reviewed proposal: the challenge, the fresh authority, the bindings,
// the one exact-action approval and the one dispatch, each outcome audited and settled.
#include <algorithm>
#include <set>
#include <thread>

#include "material_approval/material_support.h"

namespace orrivel::material_testing {
namespace {

using Steps = std::vector<std::pair<std::string, std::string>>;

using MaterialExecution = MaterialTest;

// Takes proposals through material_approval_execute and checks the points at which it can stop. A
// test gets an id from propose and a challenge from begin, hands both back, and then reads the
// ending from several sides: the returned value, the step-up events, the settled proposal, and the
// calls that reached the executor. To force an ending, tests replace the fixture's effect or
// authority, or alter an entry before it is stored. The last tests call the small helpers
// directly, without the fixture.
TEST_F(MaterialExecution, AnApprovedProposalRunsOnceUnderItsOwnApprovalAndIsRecorded) {
  const std::string id = propose();
  ASSERT_FALSE(id.empty());
  const std::string challenge = begin(id);
  // Read before execution as the lower bound for the envelope's expiry; now_ms() read afterwards
  // gives the upper one.
  const std::uint64_t before = now_ms();

  // The blanks around the word must be ignored: the audit below says owner_confirmed_voice.
  auto done = material_approval_execute(id, challenge, " voice ");
  ASSERT_TRUE(done) << done.error().kind << ": " << done.error().message;
  EXPECT_EQ((*done)["status"], "completed");
  EXPECT_EQ((*done)["toolName"], "files.deletePermanent");
  EXPECT_EQ((*done)["auditKind"], "agent.tool.files.delete_permanent");
  EXPECT_EQ((*done)["auditSummary"], "Permanently deleted /home/owner/old.txt");
  EXPECT_EQ((*done)["output"]["entriesRemoved"], 1);
  EXPECT_TRUE((*done)["assetId"].is_string());
  // An ordered_json keeps its members in insertion order, so this list pins the order as well as
  // the names, and an added member fails.
  std::vector<std::string> keys;
  for (const auto& [key, value] : done->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"assetId", "auditEventId", "auditKind", "auditSummary", "output", "status",
                                            "toolName"}));
  EXPECT_EQ(approval_pending_until(), 0u);

  // The call that ran: a session of its own, sequence 1, a fresh nonce, one minute to live.
  ASSERT_EQ(executed.size(), 1u);
  const InvocationEnvelope& e = executed[0];
  EXPECT_TRUE(e.brokerSessionId.starts_with("material-"));
  // The prefix "material-" takes 9 of the 45 characters, which leaves 36 for the part that follows
  // it.
  EXPECT_EQ(e.brokerSessionId.size(), 45u);
  EXPECT_EQ(e.turnId, testing::kDispatchTurn);
  EXPECT_EQ(e.sequence, 1u);
  EXPECT_EQ(e.nonce.size(), 41u);
  ASSERT_TRUE(e.approvalRef);
  EXPECT_TRUE(e.approvalRef->starts_with("step-up-"));
  // The lifetime is counted from some moment during the call, so the expiry must lie between the
  // earlier and the later clock reading, each plus kApprovedExecutionMs.
  EXPECT_GE(e.expiresAtMs, before + kApprovedExecutionMs);
  EXPECT_LE(e.expiresAtMs, now_ms() + kApprovedExecutionMs);
  EXPECT_EQ(e.args, (nlohmann::json{{"path", "/home/owner/old.txt"}}));

  EXPECT_EQ(execution_rows(), (std::vector<Row>{{"attempted", "dispatch_attempted", "-"},
                                                {"intent_persisted", "dispatch_authorized", "-"},
                                                {"completed", "dispatch_completed", "-"}}));
  EXPECT_EQ(step_ups(home.state_dir()), (Steps{{"agent.step_up.challenge_issued", "challenge_issued"},
                                               {"agent.step_up.satisfied", "owner_confirmed_voice"},
                                               {"agent.step_up.consumed", "effect_completed"}}));
  // A wait of zero milliseconds suffices only if the proposal was settled before execute returned.
  // Whoever waits for it gets the same JSON as the direct caller.
  auto settled = wait_settled_proposal(id, std::chrono::milliseconds(0));
  ASSERT_TRUE(settled);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*settled), *done);

  // Consumed: a second approval finds nothing, and nothing runs again.
  auto again = material_approval_execute(id, challenge, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (ErrorRecord{"approval_not_found", "That material proposal is missing, consumed, or expired."}));
  EXPECT_EQ(executed.size(), 1u);
}

// Tries wrong challenges of several shapes. One attempt is enough to consume the proposal, so
// there is no second try, not even with the right text.
TEST_F(MaterialExecution, ARefusedChallengeConsumesTheProposal) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& right)> given;  // empty result: begin never called
    // Decides whether begin is called. Without it no challenge was ever issued, and the audit
    // gives challenge_expired as the reason.
    bool begun = true;
    const char* reason = "challenge_invalid_or_consumed";
  };
  // The "wrong" text keeps the right length and repeats 'b' if the right one starts with 'a',
  // otherwise 'a', so the first character differs whatever was issued. "prefix" and "longer" miss
  // the length by one character each.
  const std::vector<Case> cases = {
      {"wrong", [](const std::string& r) { return std::string(r.size(), r[0] == 'a' ? 'b' : 'a'); }},
      {"prefix", [](const std::string& r) { return r.substr(0, r.size() - 1); }},
      {"longer", [](const std::string& r) { return r + "0"; }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"never begun", [](const std::string&) { return std::string(48, '0'); }, false, "challenge_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = propose();
    ASSERT_FALSE(id.empty());
    // Without begin there is no right challenge; these 48 ones only serve the last check, where
    // the proposal is already gone.
    const std::string right = c.begun ? begin(id) : std::string(48, '1');
    // Counted before execution, so the later size check proves that a refusal adds exactly one
    // event.
    const std::size_t events = step_ups(home.state_dir()).size();

    auto refused = material_approval_execute(id, c.given(right), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ErrorRecord{"approval_challenge_invalid",
                                            "The material approval challenge is missing, expired, or already consumed."}));
    EXPECT_EQ(step_ups(home.state_dir()).back(), (std::pair<std::string, std::string>{"agent.step_up.denied", c.reason}));
    EXPECT_EQ(step_ups(home.state_dir()).size(), events + 1);
    auto settled = wait_settled_proposal(id, std::chrono::milliseconds(0));
    ASSERT_TRUE(settled);
    // A waiter gets the same kind as the direct caller but other wording, so the two messages are
    // pinned separately.
    EXPECT_EQ(std::get<ErrorRecord>(*settled),
              (ErrorRecord{"approval_challenge_invalid", "The approval challenge was missing, expired, or already consumed."}));
    EXPECT_EQ(approval_pending_until(), 0u);
    // The right challenge now fails as well, and with approval_not_found, because the proposal
    // itself is gone.
    EXPECT_EQ(material_approval_execute(id, right, std::nullopt).error().kind, "approval_not_found");
  }
  EXPECT_TRUE(executed.empty());
}

TEST_F(MaterialExecution, TheChallengeExpiresWithTheProposal) {
  const std::string id = propose();
  const std::string challenge = begin(id);
  const std::uint64_t expires = material_approval_list(now_ms())[0]["expiresAtMs"].get<std::uint64_t>();
  // Fixes the clock at the exact expiry. The challenge is already refused at that millisecond,
  // unlike an exact-action approval, which match_material_approval still accepts at its own
  // expiresAtMs.
  use_test_authority([expires] { return expires; });
  auto refused = material_approval_execute(id, challenge, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "approval_challenge_invalid");
  EXPECT_EQ(step_ups(home.state_dir()).back(),
            (std::pair<std::string, std::string>{"agent.step_up.denied", "challenge_expired"}));
}

// The pause is one value shared by all open proposals. An unknown id or a refused challenge may
// clear it only when no other begun proposal is left, while an accepted challenge clears it
// regardless.
TEST_F(MaterialExecution, AnUnknownOrRefusedApprovalLeavesAnotherOpenReviewPaused) {
  const std::string open = propose();
  const std::string refused = propose("files.deletePermanent", {{"path", "/home/owner/other.txt"}});
  begin(open);
  begin(refused);
  // Read after both begins, so the comparisons below are against the pause as it stood with two
  // proposals open.
  const std::uint64_t paused = approval_pending_until();
  EXPECT_EQ(material_approval_execute("unknown", "x", std::nullopt).error().kind, "approval_not_found");
  EXPECT_EQ(approval_pending_until(), paused);
  // The wrong challenge consumes this proposal, but the other one is still open, so the pause must
  // not move.
  EXPECT_EQ(material_approval_execute(refused, "x", std::nullopt).error().kind, "approval_challenge_invalid");
  EXPECT_EQ(approval_pending_until(), paused);

  // Alone, an unknown proposal clears the pause.
  ASSERT_TRUE(material_approval_deny(open, now_ms()));
  // With nothing left open, the pause is set by hand so that its clearing can be seen.
  set_approval_pending_until(now_ms() + 60'000);
  EXPECT_EQ(material_approval_execute("unknown", "x", std::nullopt).error().kind, "approval_not_found");
  EXPECT_EQ(approval_pending_until(), 0u);

  // An approval that passed its challenge ends the pause whatever else is open: the approved
  // effect must not meet its own pause.
  const std::string other = propose("files.deletePermanent", {{"path", "/home/owner/third.txt"}});
  const std::string approved = propose();
  begin(other);
  // begin runs as an argument, before execute itself, so "other" is still open when this challenge
  // passes, and the pause goes to 0 all the same.
  ASSERT_TRUE(material_approval_execute(approved, begin(approved), std::nullopt));
  EXPECT_EQ(approval_pending_until(), 0u);
}

TEST_F(MaterialExecution, OnThisPlatformTheFreshAuthorityIsRefused) {
  const std::string id = propose();
  const std::string challenge = begin(id);
  set_material_execution_seam({});  // the application's own control plane and credential store
  auto refused = material_approval_execute(id, challenge, std::nullopt);
  ASSERT_FALSE(refused);
  // The challenge was right, so the refusal comes from obtaining the authority. Its kind reaches
  // the caller, the audit and the waiter unchanged.
  EXPECT_EQ(refused.error().kind, "credential_unavailable");
  EXPECT_EQ(step_ups(home.state_dir()).back(),
            (std::pair<std::string, std::string>{"agent.step_up.denied", "credential_unavailable"}));
  EXPECT_EQ(std::get<ErrorRecord>(*wait_settled_proposal(id, std::chrono::milliseconds(0))), refused.error());
  EXPECT_TRUE(executed.empty());
}

// Breaks one link at a time between the stored proposal, its invocation and the authority issued
// at execution. The caller gets the same approval_binding_invalid in every case, and only the
// audit reason tells which link broke.
TEST_F(MaterialExecution, AProposalThatNoLongerMatchesItsOriginIsRefused) {
  struct Case {
    const char* name;
    const char* reason;
    // Runs before the entry is stored, so the change is in place before the challenge is issued.
    std::function<void(PendingMaterialProposal&)> spoil;           // the stored entry
    // Runs when execution asks for its fresh authority; cases that leave it null get the test
    // authority unchanged.
    std::function<void(LocalToolAuthority&)> reissue = nullptr;    // the fresh authority
  };
  // In the "proposal expired" case the proposal has 1000 ms left when it is stored, and issuing
  // the authority takes 1100 ms. The challenge is therefore checked while the proposal is alive,
  // and the expiry is met only afterwards, which is why the reason differs from challenge_expired.
  const std::vector<Case> cases = {
      {"another actor of the tenant", "initiating_identity_mismatch", [](PendingMaterialProposal&) {},
       [](LocalToolAuthority& a) { a.actor_id = "desktop-device:other"; }},
      {"another tenant", "initiating_identity_mismatch", [](PendingMaterialProposal&) {},
       [](LocalToolAuthority& a) { a.tenant_id = "tenant-other"; }},
      {"an authority already expired", "authority_expired_after_reauthentication", [](PendingMaterialProposal&) {},
       [](LocalToolAuthority& a) {
         a.authenticated_at_ms -= 400'000;
         a.expires_at_ms = now_ms() - 1;
       }},
      {"proposal expired", "proposal_expired_after_reauthentication",
       [](PendingMaterialProposal& p) { p.proposal.expiresAtMs = now_ms() + 1000; },
       [](LocalToolAuthority&) { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }},
      {"typed facts absent", "captured_host_facts_mismatch",
       [](PendingMaterialProposal& p) { p.proposal.capturedHostFacts.reset(); }},
      {"facts changed after review", "captured_host_facts_mismatch",
       [](PendingMaterialProposal& p) { p.proposal.capturedHostFacts = deletion_facts("/home/owner/else.txt"); }},
      {"facts digest", "captured_host_facts_mismatch",
       [](PendingMaterialProposal& p) { p.proposal.hostFactsSha256 = std::string(64, '0'); }},
      {"arguments changed", "initiating_authority_or_invocation_mismatch",
       [](PendingMaterialProposal& p) { p.invocation.args["path"] = "/home/owner/precious.txt"; }},
      {"session", "initiating_authority_or_invocation_mismatch",
       [](PendingMaterialProposal& p) { p.invocation.brokerSessionId = "other-session"; }},
      {"initiating authority", "initiating_authority_or_invocation_mismatch",
       [](PendingMaterialProposal& p) { p.proposal.authorityAuthenticatedAtMs += 1; }},
      {"admission identity", "initiating_authority_or_invocation_mismatch",
       [](PendingMaterialProposal& p) { p.proposal.admissionAuthoritySha256 = std::string(64, '0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedCall call = prepare("files.deletePermanent", {{"path", "/home/owner/old.txt"}});
    // Dispatches the call directly and does not use propose, so the test holds the proposal and
    // can spoil it before inserting it.
    auto outcome = testing::DispatchProducer::run(call);
    ASSERT_TRUE(std::holds_alternative<MaterialProposal>(outcome));
    PendingMaterialProposal entry{std::get<MaterialProposal>(outcome), call.envelope, std::nullopt, 0};
    // Taken before the entry is spoiled, so the id stays the digest of the invocation as it was
    // proposed.
    const std::string id = entry.proposal.invocationSha256;
    c.spoil(entry);
    insert_pending_proposal(entry);
    const std::string challenge = begin(id);
    // Set anew in each round, since it refers to the current case. It builds an authority at the
    // time of asking, and the case then alters that copy.
    authority = [this, &c]() -> Result<LocalToolAuthority> {
      auto a = producer->test_authority(now_ms());
      if (c.reissue) c.reissue(a);
      return a;
    };

    auto refused = material_approval_execute(id, challenge, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ErrorRecord{"approval_binding_invalid",
                                            "The material proposal no longer matches its initiating identity and "
                                            "authority."}));
    EXPECT_EQ(step_ups(home.state_dir()).back(), (std::pair<std::string, std::string>{"agent.step_up.denied", c.reason}));
    EXPECT_EQ(std::get<ErrorRecord>(*wait_settled_proposal(id, std::chrono::milliseconds(0))), refused.error());
  }
  EXPECT_TRUE(executed.empty());
  // Not even an attempted row exists, so the bindings are checked before the dispatcher is
  // entered.
  EXPECT_TRUE(execution_rows().empty());
}

TEST_F(MaterialExecution, OnlyTheEligibleToolsRunThroughApproval) {
  // tools.authored.approve is material, but not one of the tools approval may execute.
  const std::string id = propose("tools.authored.approve", {{"name", "greeter"}});
  ASSERT_FALSE(id.empty());
  // begin still hands out a challenge for this tool, so the refusal has to come from execute,
  // after the challenge.
  auto refused = material_approval_execute(id, begin(id), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (ErrorRecord{"approval_scope_denied", "This effect is not available through generic material approval."}));
  EXPECT_EQ(step_ups(home.state_dir()).back(),
            (std::pair<std::string, std::string>{"agent.step_up.denied", "approval_scope_denied"}));
  EXPECT_TRUE(executed.empty());
}

TEST_F(MaterialExecution, AnExecutorErrorEndsTheExecutionWithItsReceipt) {
  const std::string id = propose();
  // Set after propose, so it acts only when the approved call runs. The error does not say whether
  // anything was done before it.
  effect = [](const ExecutorCall&) -> Result<nlohmann::json> { return fail("io_failed", "disk went away"); };
  auto failed = material_approval_execute(id, begin(id), std::nullopt);
  ASSERT_FALSE(failed);
  // The test routing cannot tell whether the effect started: the outcome is unknown.
  EXPECT_EQ(failed.error().kind, "material_outcome_unknown");
  EXPECT_EQ(step_ups(home.state_dir()).back(),
            (std::pair<std::string, std::string>{"agent.step_up.denied", "material_outcome_unknown"}));
  // The receipt keeps the executor's io_failed, while the caller learns only that the outcome is
  // unknown. An effect that may have started is recorded as indeterminate and not as failed.
  EXPECT_EQ(execution_rows().back(), (Row{"indeterminate", "host_dispatch_failed", "io_failed"}));
}

TEST_F(MaterialExecution, AnEffectWhoseConsumedEventCannotBeWrittenIsReportedAsAnAuditFailure) {
  const std::string id = propose();
  const std::filesystem::path log = home.state_dir() / "audit.log.jsonl";
  // Runs in the middle of execution, when the earlier step-up events have been written. Putting a
  // directory where the log file was makes the next append fail, and that is the consumed event.
  effect = [&](const ExecutorCall&) -> Result<nlohmann::json> {
    std::filesystem::remove(log);
    std::filesystem::create_directories(log);
    return nlohmann::json{{"path", "/home/owner/old.txt"}, {"kind", "file"}, {"entriesRemoved", 1}};
  };
  auto answered = material_approval_execute(id, begin(id), std::nullopt);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind, "audit_unavailable");
  EXPECT_TRUE(answered.error().message.starts_with("material step-up audit failed: "));
  EXPECT_EQ(executed.size(), 1u);
  // The effect ran once and its receipt says completed although the caller gets an error, so
  // audit_unavailable here must not be read as a call that did nothing.
  EXPECT_EQ(execution_rows().back(), (Row{"completed", "dispatch_completed", "-"}));
  EXPECT_EQ(std::get<ErrorRecord>(*wait_settled_proposal(id, std::chrono::milliseconds(0))), answered.error());
}

TEST(MaterialOwnerConfirmation, KindsByWhereTheOwnerConfirmed) {
  // Blanks and newlines around the word are dropped, but case counts: " voice\n" is voice, while
  // "Voice" falls back to the card, as do an empty and an absent value.
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {"voice", "owner_confirmed_voice"},        {" voice\n", "owner_confirmed_voice"},
      {"Voice", "owner_confirmed_card"},         {"always", "owner_confirmed_card_always"},
      {"composer", "owner_confirmed_composer"},  {"card", "owner_confirmed_card"},
      {"", "owner_confirmed_card"},              {std::nullopt, "owner_confirmed_card"},
  };
  for (const auto& [given, kind] : cases) EXPECT_EQ(owner_confirmation_kind(given), kind) << given.value_or("(none)");
}

TEST(MaterialApprovedCapabilities, EveryCatalogueCapabilityButRepairAndAuthoredApproval) {
  // A set, because tools can share a capability and each name should count once.
  std::set<std::string> catalogue;
  for (const auto& def : tools::local_tool_catalogue())
    for (auto c : def.required_capabilities()) catalogue.emplace(c);
  // These two are taken out of the expected set, so the test fails if an approved execution is
  // ever granted either.
  catalogue.erase("runtime:repair");
  catalogue.erase("tools.authored:approve");
  const auto& granted = approved_execution_capabilities();
  // The set comparison below would not notice a duplicate or a wrong order, so the length and
  // sorting of the list itself are checked first.
  EXPECT_EQ(granted.size(), 50u);
  EXPECT_TRUE(std::is_sorted(granted.begin(), granted.end()));
  EXPECT_EQ(std::set<std::string>(granted.begin(), granted.end()), catalogue);
}

TEST(MaterialChallenge, MatchesOnlyTheWholeStoredText) {
  // The stored text has 48 characters, so the 47 kept in the next check but one are a true prefix,
  // short by one.
  const std::optional<std::string> stored = std::string("0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(challenge_matches(stored, *stored));
  EXPECT_FALSE(challenge_matches(stored, stored->substr(0, 47)));
  // A comparison that stopped at a NUL would take this for equal; the full length, 49 against 48,
  // must count.
  EXPECT_FALSE(challenge_matches(stored, *stored + std::string(1, '\0')));
  EXPECT_FALSE(challenge_matches(stored, std::string(48, '0')));
  // With no stored challenge nothing matches, not even an empty text.
  EXPECT_FALSE(challenge_matches(std::nullopt, ""));
  EXPECT_FALSE(challenge_matches(std::string(), "a"));
}

}  // namespace
}  // namespace orrivel::material_testing
