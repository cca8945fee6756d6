// The owner's review of proposals the real dispatcher made: what the list shows, how begin opens a
// review and pauses the gated effects, how deny ends it, and how expiry removes proposals.
#include <atomic>
#include <set>
#include <thread>

#include "bridge/local_tool_broker/redaction.h"
#include "bridge/material_approvals.h"
#include "material_approval/material_support.h"

namespace orrivel::material_testing {
namespace {

// The keys of each list item, in the order the text writes them (a parsed object would keep only
// one of a repeated key).
std::vector<std::vector<std::string>> item_keys(const std::string& text) {
  // Follows the parser's events instead of its result. The outer array starts at depth 0, each
  // item at depth 1 and an item's own keys come at depth 2, so keys of nested objects such as
  // hostFacts are left out.
  std::vector<std::vector<std::string>> items;
  int depth = 0;
  auto callback = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start && d == 1) items.emplace_back();
    if (event == nlohmann::json::parse_event_t::key && d == 2) items.back().push_back(parsed.get<std::string>());
    depth = d;
    // Returning true keeps every value, so the parse also yields the full array that is checked
    // below.
    return true;
  };
  const auto parsed = nlohmann::json::parse(text, callback);
  EXPECT_TRUE(parsed.is_array());
  (void)depth;
  return items;
}

using MaterialReview = MaterialTest;

TEST_F(MaterialReview, ListShowsEachProposalWithItsRepeatedMembersAndHidesSecrets) {
  // The preflight hands out whatever facts holds at dispatch time, so they are set before each
  // proposal to suit its tool.
  facts = VaultEntryFacts{"bank", "Bank", std::nullopt, std::nullopt, true, false, false, 7, std::string(64, 'b')};
  const std::string vault = propose("vault.get", {{"name", "bank"}, {"purpose", "pay the bill"}});
  facts = deletion_facts();
  const std::string deletion = propose("files.deletePermanent", {{"path", "/home/owner/old.txt"}});
  ASSERT_FALSE(vault.empty());
  ASSERT_FALSE(deletion.empty());

  const auto list = material_approval_list(now_ms());
  const std::string text = json::dump_compact(list);
  ASSERT_EQ(list.size(), 2u);
  // The list is sorted by proposal identifier, not by the time of the proposal.
  EXPECT_LT(list[0]["proposalId"].get<std::string>(), list[1]["proposalId"].get<std::string>());

  // turnId, sequence, toolName, summary and expiresAtMs come twice in an item, first in the
  // leading members and again further on. The order and the repetition are both part of what is
  // checked.
  const std::vector<std::string> expected_keys = {
      "proposalId", "toolName", "actionLabel", "summary", "arguments", "turnId", "sequence", "expiresAtMs",
      "autoApprovable", "turnId", "sequence", "toolName", "summary", "requiredCapabilities", "tenantId", "actorId",
      "deviceId", "brokerSessionId", "sessionAssertionSha256", "authorityAuthenticatedAtMs", "authoritySha256",
      "admissionAuthoritySha256", "authorityExpiresAtMs", "invocationSha256", "hostFacts", "hostFactsSha256",
      "expiresAtMs"};
  for (const auto& keys : item_keys(text)) EXPECT_EQ(keys, expected_keys);

  // The identifiers are digests, so either proposal may come first; the item is picked by its
  // tool.
  const auto& item = list[0]["toolName"] == "vault.get" ? list[0] : list[1];
  EXPECT_EQ(item["proposalId"], vault);
  // A proposal has one identity: the digest of its invocation serves as proposalId as well.
  EXPECT_EQ(item["invocationSha256"], vault);
  EXPECT_EQ(item["actionLabel"], std::string(material_action_label("vault.get")));
  EXPECT_EQ(item["autoApprovable"], true);
  EXPECT_EQ(item["arguments"], (nlohmann::json{{"name", "bank"}, {"purpose", "pay the bill"}}));
  // The facts are shown as captured, sorted: nothing in them is a secret.
  EXPECT_EQ(item["hostFacts"]["hasPassword"], true);
  EXPECT_EQ(item["hostFacts"]["secretMaterialSha256"], std::string(64, 'b'));
  EXPECT_NE(text.find(R"("hostFacts":{"createdAt":7,"hasNotes":false,"hasPassword":true,)"), std::string::npos);
}

TEST_F(MaterialReview, ArgumentsNeverShowASecretAtAnyDepth) {
  // browser.fillSensitive types its `text`; nested secret keys are hidden wherever they are.
  facts = BrowserElementFacts{"n", "https://bank.example/login", "https://bank.example", 3, "input",
                              "password", "pw", "password_fill", std::nullopt, 9};
  const std::string fill = propose("browser.fillSensitive", {{"ref", 3}, {"text", "hunter2-secret"}});
  facts = McpCallFacts{"notes", "http", "http://127.0.0.1:9/mcp", true, std::nullopt, "save", std::string(64, 'e')};
  // The secret lies below items and auth, next to a harmless title, so hiding only the top level
  // of the arguments would not be enough.
  const std::string call = propose(
      "mcp.call", {{"server", "notes"},
                   {"tool", "save"},
                   {"arguments", {{"items", {{{"title", "a"}, {"auth", {{"apiToken", "hunter2-secret"}}}}}}}}});
  ASSERT_FALSE(fill.empty());
  ASSERT_FALSE(call.empty());
  std::vector<std::string> texts = {json::dump_compact(material_approval_list(now_ms()))};
  // The list and the review are two separate ways for arguments to get out, so the texts of both
  // are collected: one list and two reviews.
  for (const std::string& id : {fill, call}) {
    auto review = material_approval_begin(id, now_ms());
    ASSERT_TRUE(review);
    texts.push_back(json::dump_compact(*review));
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    // The marker shows that the value was replaced in place, not that the whole argument was
    // dropped.
    EXPECT_NE(text.find(std::string(kRedactionMarker)), std::string::npos);
  }
  // Hiding must be selective: the title beside the secret is still there for the owner to read.
  EXPECT_NE(texts[0].find(R"("title":"a")"), std::string::npos);
}

TEST_F(MaterialReview, BeginOpensAReviewThatPausesEffectsUntilTheProposalsOwnExpiry) {
  const std::string id = propose();
  ASSERT_FALSE(id.empty());
  const auto listed = material_approval_list(now_ms());
  const std::uint64_t expires = listed[0]["expiresAtMs"].get<std::uint64_t>();

  // Taken before begin so that the pause can be bracketed: it must end no earlier than this time
  // plus kReviewPauseMs and no later than the time of the check plus the same.
  const std::uint64_t before = now_ms();
  auto review = material_approval_begin(id, now_ms());
  ASSERT_TRUE(review) << review.error().kind;
  const std::string challenge = (*review)["challenge"];
  EXPECT_EQ(challenge.size(), 48u);
  EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Opening a review does not extend the proposal; the review runs out when the proposal does.
  EXPECT_EQ((*review)["expiresAtMs"], expires);
  EXPECT_EQ((*review)["requires"], "owner_confirmation");
  EXPECT_EQ((*review)["proposalId"], id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : review->items()) keys.push_back(key);
  // The exact list of members, in sorted order. A new member in the review fails here until it is
  // added on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"arguments", "challenge", "expiresAtMs", "hostFacts", "invocationSha256",
                                            "proposalId", "requires", "summary", "toolName"}));
  // Two hours from begin, not the proposal's expiry; the gated effects wait meanwhile.
  EXPECT_GE(approval_pending_until(), before + kReviewPauseMs);
  EXPECT_LE(approval_pending_until(), now_ms() + kReviewPauseMs);
  // The same pause value drives the gate, so gated effects are refused with this kind while the
  // review is open.
  EXPECT_EQ(effect_gate().error().kind, "approval_pending");

  // A second begin hands out a new challenge; only that one is stored.
  auto again = material_approval_begin(id, now_ms());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["challenge"], challenge);

  const auto events = step_up_events(home.state_dir());
  // Each begin writes its own event, the repeated one included.
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e["kind"], "agent.step_up.challenge_issued");
  EXPECT_EQ(e["severity"], "info");
  EXPECT_EQ(e["surface"], "authorization");
  EXPECT_EQ(e["summary"], "Material step-up challenge_issued for files.deletePermanent");
  EXPECT_EQ(e["tenantId"], std::string(testing::kDispatchTenant));
  // The event names the principal and the device only by keyed digests. They are recomputed here
  // with the ledger key of the producer's authority, so a different key or prefix would not match.
  const auto keyed = producer->test_authority(0);
  const auto key = keyed.ledger_key.span();
  EXPECT_EQ(e["details"]["principalSha256"], tools::keyed_digest(key, "desktop-device:" + producer->device_id()));
  EXPECT_EQ(e["details"]["deviceSha256"], tools::keyed_digest(key, producer->device_id()));
  EXPECT_EQ(e["details"]["proposalSha256"], id);
  EXPECT_EQ(e["details"]["expiresAtMs"], expires);
  std::set<std::string> detail_keys;
  for (const auto& [k, v] : e["details"].items()) detail_keys.insert(k);
  // Compared as a complete set, so a detail that is added to the event, such as the challenge
  // itself, would fail the test.
  EXPECT_EQ(detail_keys, (std::set<std::string>{"admissionAuthoritySha256", "deviceSha256", "expiresAtMs",
                                                "hostFactsSha256", "principalSha256", "proposalSha256", "reason",
                                                "sessionAuthoritySha256", "toolName"}));
}

TEST_F(MaterialReview, ExpiryRemovesProposalsListingSilentlyAndBeginWithAnEvent) {
  const std::string id = propose();
  ASSERT_FALSE(id.empty());
  const std::uint64_t expires = material_approval_list(now_ms())[0]["expiresAtMs"].get<std::uint64_t>();

  // Expiring exactly now: still listed, but too late to review.
  EXPECT_EQ(material_approval_list(expires).size(), 1u);
  // Cleared first so that the zero checked below proves that the refused begin opened no pause.
  set_approval_pending_until(0);
  // The two checks differ at the boundary. With an expiry of 1000, the list at 1000 still shows
  // the proposal, begin at 1000 refuses it, and the list at 1001 drops it.
  auto late = material_approval_begin(id, expires);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (ErrorRecord{"approval_expired", "That material proposal expired before review."}));
  EXPECT_EQ(approval_pending_until(), 0u);
  EXPECT_EQ(step_ups(home.state_dir()),
            (std::vector<std::pair<std::string, std::string>>{{"agent.step_up.expired", "proposal_expired"}}));
  // The late begin took the proposal out of the table, so even a begin with an earlier time no
  // longer finds it.
  EXPECT_EQ(material_approval_begin(id, now_ms()).error().kind, "approval_not_found");
  // An expired proposal leaves no settled outcome to collect; the zero wait makes this a plain
  // look.
  EXPECT_FALSE(wait_settled_proposal(id, std::chrono::milliseconds(0)));

  // One millisecond past its expiry the list drops it without a word.
  const std::string other = propose();
  const std::uint64_t other_expires = material_approval_list(now_ms())[0]["expiresAtMs"].get<std::uint64_t>();
  EXPECT_EQ(material_approval_list(other_expires + 1).size(), 0u);
  // Still the one event from the late begin above: dropping by the list writes none.
  EXPECT_EQ(step_ups(home.state_dir()).size(), 1u);
  EXPECT_FALSE(wait_settled_proposal(other, std::chrono::milliseconds(0)));
}

// The pause is one value shared by all open reviews, so ending a review may clear it only when no
// other is open.
TEST_F(MaterialReview, DenySettlesTheProposalAndEndsThePauseUnlessAnotherReviewIsOpen) {
  const std::string first = propose();
  const std::string second = propose("files.deletePermanent", {{"path", "/home/owner/other.txt"}});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  begin(first);
  begin(second);
  // Kept after both begins, so it is the pause as the later of them left it.
  const std::uint64_t paused = approval_pending_until();

  // The second review is still open: denying the first, or an unknown one, leaves the pause.
  auto denied = material_approval_deny(first, now_ms());
  ASSERT_TRUE(denied);
  EXPECT_EQ(json::dump_compact(*denied), R"({"denied":true,"proposalId":")" + first + R"("})");
  EXPECT_EQ(approval_pending_until(), paused);
  // Denying something that is not pending is a success with denied set to false, not an error.
  auto unknown = material_approval_deny("no-such-proposal", now_ms());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::dump_compact(*unknown), R"({"denied":false,"proposalId":"no-such-proposal"})");
  EXPECT_EQ(approval_pending_until(), paused);

  // The denial is left for whoever waits on the proposal, so it can be fetched at once without
  // waiting.
  auto settled = wait_settled_proposal(first, std::chrono::milliseconds(0));
  ASSERT_TRUE(settled);
  EXPECT_TRUE(std::holds_alternative<ProposalDenied>(*settled));
  // Consumed: nothing can act on it again.
  EXPECT_EQ(material_approval_begin(first, now_ms()).error().kind, "approval_not_found");
  // A repeated denial finds nothing and answers like one for an unknown identifier.
  EXPECT_EQ(material_approval_deny(first, now_ms())->at("denied"), false);

  // The last open review ends: so does the pause.
  ASSERT_TRUE(material_approval_deny(second, now_ms()));
  EXPECT_EQ(approval_pending_until(), 0u);
  EXPECT_TRUE(effect_gate());

  const auto events = step_up_events(home.state_dir());
  // Two begins and two real denials. The denials of the unknown and of the already settled
  // proposal write no event, so the first denial is at index 2.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["kind"], "agent.step_up.denied");
  EXPECT_EQ(events[2]["severity"], "warn");
  EXPECT_EQ(events[2]["details"]["reason"], "user_denied");
}

TEST_F(MaterialReview, ABeginRacingADenyOfTheSameProposalNeverLeavesThePauseBehind) {
  // Whichever comes first, once both have returned the proposal is gone and no review is open.
  PreparedCall call = prepare("files.deletePermanent", {{"path", "/home/owner/old.txt"}});
  auto outcome = testing::DispatchProducer::run(call);
  ASSERT_TRUE(std::holds_alternative<MaterialProposal>(outcome));
  // One real proposal is made once and the same entry is put back in each round, which keeps the
  // dispatcher out of the timed part.
  const PendingMaterialProposal entry{std::get<MaterialProposal>(outcome), call.envelope, std::nullopt, 0};
  const std::string id = entry.proposal.invocationSha256;

  // The two counters keep the threads in step: round tells the denier that an entry is ready, done
  // tells the main thread that the denial has returned.
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  constexpr int kRounds = 1500;
  std::thread denier([&] {
    for (int r = 1; r <= kRounds; ++r) {
      // Busy waiting lets the denier start within moments of the begin; a sleep would rarely let
      // the two overlap.
      while (round.load() < r) {
      }
      std::atomic<int> spin{0};  // a varying delay, so the deny lands at every point of the begin
      // Round 1 spins 37 times, round 10 spins 370 and round 11 spins 407 % 400 = 7. As 37 and 400
      // share no factor, any 400 rounds in a row use each delay from 0 to 399 once.
      while (spin.fetch_add(1, std::memory_order_relaxed) < (r * 37) % 400) {
      }
      (void)material_approval_deny(id, now_ms());
      done.fetch_add(1);
    }
  });
  int left_paused = 0;
  for (int r = 1; r <= kRounds; ++r) {
    // The pause is cleared and the entry inserted before the round is announced, otherwise the
    // denial could run against an empty table and test nothing.
    set_approval_pending_until(0);
    insert_pending_proposal(entry);
    round.store(r);
    (void)material_approval_begin(id, now_ms());
    // The pause may be judged only after both calls have returned; before that, a begin that won
    // the race can still rightly be holding it.
    while (done.load() < r) {
    }
    // Counted instead of asserted, since leaving the function here would destroy a running thread
    // and end the program.
    if (approval_pending_until() != 0) ++left_paused;
  }
  denier.join();
  EXPECT_EQ(left_paused, 0);
}

TEST_F(MaterialReview, ABeginWhoseEventCannotBeWrittenEndsItsPauseOnly) {
  const std::string open = propose();
  const std::string failing = propose("files.deletePermanent", {{"path", "/home/owner/other.txt"}});
  ASSERT_FALSE(failing.empty());
  const std::filesystem::path log = home.state_dir() / "audit.log.jsonl";

  // A directory in place of the log file makes opening it for writing fail, whatever permissions
  // the user has.
  auto spoil_log = [&] {
    std::filesystem::remove(log);
    std::filesystem::create_directories(log);
  };
  // Takes the directory away, so the next event can create the file afresh.
  auto mend_log = [&] { std::filesystem::remove_all(log); };

  // Alone: the pause set a moment before is cleared again.
  spoil_log();
  auto refused = material_approval_begin(failing, now_ms());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "audit_unavailable");
  // Only the start is compared, as the rest is the text of the underlying file error.
  EXPECT_TRUE(refused.error().message.starts_with("material step-up audit failed: ")) << refused.error().message;
  // Begin sets the pause before it writes the event, so a failed write has to take it back.
  EXPECT_EQ(approval_pending_until(), 0u);

  // With another review open, its pause stays.
  mend_log();
  begin(open);
  const std::uint64_t paused = approval_pending_until();
  spoil_log();
  // The proposal stays pending after a failed begin, so the same identifier can be tried again
  // here and below.
  EXPECT_FALSE(material_approval_begin(failing, now_ms()));
  // The refused begin may have moved the pause later before it failed. What matters is that it
  // does not end before the open review needs it.
  EXPECT_GE(approval_pending_until(), paused);
  mend_log();

  // Without the device identity the event cannot be keyed: its error passes unchanged.
  auto identity = device_identity_path();
  ASSERT_TRUE(identity);
  std::filesystem::remove(*identity);
  auto unkeyed = material_approval_begin(failing, now_ms());
  ASSERT_FALSE(unkeyed);
  // Loading the missing identity directly gives the very error that begin should pass on, with its
  // code as the kind.
  auto expected = load_device_identity();
  ASSERT_FALSE(expected);
  EXPECT_EQ(unkeyed.error(), (ErrorRecord{expected.error().code, expected.error().message}));
}

}  // namespace
}  // namespace orrivel::material_testing
