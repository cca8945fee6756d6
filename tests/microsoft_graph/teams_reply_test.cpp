// The post into the Teams self-chat and the receipted reply to the bound owner, in process
// against the Graph stand-in. The account credential comes through the bridges' test seam; the
// device identity and the tool ledger are the real ones of the test HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/tools/audit_record.h"
#include "microsoft_graph/teams_fixture.h"
#include "support/dispatch_producer.h"

namespace orrivel::teams_remote::teams_testing {
namespace {

using namespace std::chrono_literals;
using TeamsClock = std::chrono::steady_clock;
using local_tool_ledger::LocalToolAuditRecord;

// The credential seam and the ledger key below both use this tenant. They must agree, or the
// records would not verify with the test's key.
const TenantCredential kTeamsTenant{"tenant-teams", "bearer-teams"};

// The text each POST carried as its content, in order.
std::vector<std::string> posted_contents(const std::vector<testing::HttpRequest>& requests) {
  // Takes every request, so it suits tests where posts are the only traffic. An unreadable body
  // leaves a placeholder, which keeps the later entries in their places.
  std::vector<std::string> out;
  for (const auto& request : requests) {
    auto body = json::parse_strict(request.body);
    out.push_back(body ? (*body)["body"]["content"].get<std::string>() : "<unreadable>");
  }
  return out;
}

using TeamsPost = TeamsStandIn;

TEST_F(TeamsPost, TheExactBodyAndPathAndTheSentLedger) {
  seed(bound_config());
  OutboundLease lease = acquire_outbound_lease().value();
  // The doubled space shrinks to one while the blank line stays, as the exact body below shows.
  // The lease is taken first and handed in with the post.
  ASSERT_TRUE(post_teams_message(kSelfChat, "hello  there\n\nowner", lease));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, messages_target());  // the id's ":" and "@" as they are
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-fresh");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"body":{"contentType":"text","content":"hello there\n\nowner"}})");
  EXPECT_EQ(stored().sentLedger, std::vector<std::string>{"m1"});
}

TEST_F(TeamsPost, TheChatIdIsOnePathSegment) {
  seed(bound_config());
  OutboundLease lease = acquire_outbound_lease().value();
  // The slash, question mark and hash would each end the path segment, so they are
  // percent-encoded. With its slashes encoded, the ".." inside is plain text and climbs no
  // directory.
  ASSERT_TRUE(post_teams_message("19:a/../b?c#d@x", "hi", lease));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].target, "/v1.0/chats/19:a%2F..%2Fb%3Fc%23d@x/messages");
  // Encoding cannot help these: dots need no escaping, and an empty id would leave an empty
  // segment. They are refused before a request is made, so the count stays at one.
  for (const char* id : {"", ".", ".."}) {
    const Status posted = post_teams_message(id, "hi", lease);
    ASSERT_FALSE(posted) << id;
    EXPECT_EQ(posted.error(), (ErrorRecord{"invalid", "a Graph id cannot be empty or a dot segment"})) << id;
  }
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(TeamsPost, TheSenderRuleDecidesTheContent) {
  seed(bound_config());
  struct Case {
    std::string text;
    std::string content;
  };
  // Text that is not empty but has nothing left after cleaning is replaced by the notice, and
  // three spaces are treated like pure markup. Text that was empty to begin with is posted empty.
  const std::vector<Case> cases = {
      {"<|start|> <|channel|>\n to=functions.lookup ", "(agent emitted only control markup; suppressed)"},
      {"", ""},
      {"   ", "(agent emitted only control markup; suppressed)"},
  };
  OutboundLease lease = acquire_outbound_lease().value();
  for (const Case& c : cases) ASSERT_TRUE(post_teams_message(kSelfChat, c.text, lease)) << c.text;
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.content);
  EXPECT_EQ(posted_contents(requests()), expected);
}

TEST_F(TeamsPost, TheLedgerKeepsTheNewestFiftyOldestFirst) {
  seed(bound_config());
  OutboundLease lease = acquire_outbound_lease().value();
  // One post more than the ledger holds: m1 to m51 are answered, m1 drops out, and m2 to m51
  // remain with the oldest first.
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(post_teams_message(kSelfChat, "reply " + std::to_string(i), lease));
  std::vector<std::string> expected;
  for (int n = 2; n <= 51; ++n) expected.push_back("m" + std::to_string(n));
  EXPECT_EQ(stored().sentLedger, expected);
}

TEST_F(TeamsPost, AnAnswerWithoutAnIdIsStillASuccess) {
  TeamsConfig config = bound_config();
  // An existing entry makes a loss visible as well: the file is compared byte for byte, so even
  // rewriting it with the same ids in another layout would fail.
  config.sentLedger = {"old"};
  seed(config);
  const std::string before = testing::read_file(config_file());
  OutboundLease lease = acquire_outbound_lease().value();
  // A missing id, an answer that is not JSON, a number and a null all count as no id. Reporting
  // failure would be wrong here, as the message is already in the chat.
  for (std::string body : {R"({"createdDateTime":"x"})", "not json", R"({"id":7})", R"({"id":null})"}) {
    answer_with([body](std::size_t, const testing::HttpRequest&) { return testing::HttpResponse{.body = body}; });
    ASSERT_TRUE(post_teams_message(kSelfChat, "hi", lease)) << body;
    EXPECT_EQ(testing::read_file(config_file()), before) << body;
  }
  // A file that cannot be read after the post is left as it is; the post still counts.
  answer_with({});
  testing::write_file(config_file(), "{ broken");
  ASSERT_TRUE(post_teams_message(kSelfChat, "hi", lease));
  EXPECT_EQ(testing::read_file(config_file()), "{ broken");
}

TEST_F(TeamsPost, GraphsRefusalIsTheError) {
  seed(bound_config());
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 403, .body = "no"};
  });
  OutboundLease lease = acquire_outbound_lease().value();
  auto posted = post_teams_message(kSelfChat, "hi", lease);
  ASSERT_FALSE(posted);
  // The error names the path without the "/v1.0" prefix and carries Graph's status and body.
  EXPECT_EQ(posted.error(), upstream_error("POST /chats/" + kSelfChat + "/messages status=403: no"));
  EXPECT_TRUE(stored().sentLedger.empty());
}

// ---- The receipted reply ----

class TeamsReceipt : public TeamsStandIn {
 protected:
  // Prepares everything but the credential. Each test that needs one calls use_tenant_credential
  // itself, because one test depends on its absence.
  void SetUp() override {
    auto device = ensure_device_identity();
    ASSERT_TRUE(device) << device.error().message;
    // Derived from the device identity and the tenant, so the identity must exist first. The tests
    // use it to verify the records the broker wrote.
    key = local_tool_ledger::ledger_privacy_key(*device, kTeamsTenant.tenant_id);
    seed(bound_config());
  }

  // Fills only the reply source; the other sources keep their defaults, as these tests neither
  // seal jobs nor call a model.
  static void use_tenant_credential() {
    channel_bridge::BridgeCredentialSources sources;
    sources.reply = [] { return std::expected<TenantCredential, WizardError>(kTeamsTenant); };
    channel_bridge::set_bridge_credential_sources_for_testing(sources);
  }

  // The message id here, and the text the tests pass, are among the strings expect_receipt looks
  // for in the ledger. Change them in both places, or that search proves nothing.
  static TeamsReply reply_of(std::string text) {
    return TeamsReply{kSelfChat, "graph-msg-9", "what is on today?", "quick", std::move(text)};
  }

  std::filesystem::path ledger_dir() const { return home.state_dir() / "local-tool-broker" / "v1"; }

  // Every record the ledger holds, in the order written.
  std::vector<LocalToolAuditRecord> records() const {
    return ::orrivel::testing::ledger_audit_records(home.state_dir());
  }

  // The intent admitted before the post and the one outcome after it.
  void expect_receipt(tools::AuditOutcome outcome, std::optional<std::string> error_kind) const {
    // Exactly two records are allowed, and the shared execution id ties the outcome to its intent.
    // A retry or a second outcome would break the count.
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].outcome, tools::AuditOutcome::intent_persisted);
    EXPECT_EQ(all[1].executionId, all[0].executionId);
    EXPECT_EQ(all[1].outcome, outcome);
    EXPECT_EQ(all[1].errorKind, error_kind);
    for (const LocalToolAuditRecord& r : all) {
      EXPECT_EQ(r.toolName, "channel.reply");
      EXPECT_EQ(r.requestIngress, "paired_teams");
      EXPECT_EQ(r.authorizationBasis, "paired_owner_binding");
      EXPECT_TRUE(tools::audit_record_verifies(r, key.span()));
      const std::string text = tools::write_audit_record(r);
      // The ledger must not give away the owner, the message, the reply or the binding generation,
      // so the written form of each record is searched for their plain text.
      for (std::string_view secret : {std::string_view("teams:owner-user-1"), std::string_view("graph-msg-9"),
                                      std::string_view("hello owner"), std::string_view(kTeamsGeneration)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  SecretBytes key;
};

TEST_F(TeamsReceipt, WithoutAnActiveBindingNothingIsPreparedOrSent) {
  use_tenant_credential();
  TeamsConfig off = bound_config();
  off.enabled = false;
  seed(off);
  // The credential is in place, so the refusal can only come from the switched-off binding. It
  // comes early enough that not even an intent is recorded.
  auto replied = reply_teams_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), io_error("Teams owner binding is not active"));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(TeamsReceipt, OnThisPlatformNothingIsSentOrRecorded) {
  // The binding is active and no credential source is set, so the reply fails on loading the
  // credential, before the ledger or Graph is touched.
  auto replied = reply_teams_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(),
            (ErrorRecord{"platform_unsupported", "wizard_load_credentials is unsupported on this platform"}));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(TeamsReceipt, DeliveredIsACompletedReceipt) {
  use_tenant_credential();
  ASSERT_TRUE(reply_teams_with_receipt(reply_of("hello owner")));
  EXPECT_EQ(posted_contents(requests()), std::vector<std::string>{"hello owner"});
  EXPECT_EQ(requests()[0].target, messages_target());
  expect_receipt(tools::AuditOutcome::completed, std::nullopt);
  EXPECT_EQ(records()[1].summaryCode, "channel_reply_completed");
  EXPECT_EQ(stored().sentLedger, std::vector<std::string>{"m1"});
}

TEST_F(TeamsReceipt, AGraphFailureIsProviderFailedWithGraphsError) {
  use_tenant_credential();
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 500, .body = R"({"error":{"code":"InternalServerError"}})"};
  });
  auto replied = reply_teams_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  // The caller gets Graph's own error in full, while the ledger keeps just the category
  // "provider_failed".
  EXPECT_EQ(replied.error(), upstream_error("POST /chats/" + kSelfChat +
                                            R"(/messages status=500: {"error":{"code":"InternalServerError"}})"));
  expect_receipt(tools::AuditOutcome::failed, "provider_failed");
  EXPECT_TRUE(stored().sentLedger.empty());
}

TEST_F(TeamsReceipt, AHaltWhileGraphHoldsTheAnswerEndsTheReplyAtOnce) {
  use_tenant_credential();
  answer_with([](std::size_t, const testing::HttpRequest&) {
    testing::HttpResponse slow = graph_sent("late");
    slow.delay_before_headers = 20s;
    return slow;
  });
  // Stays at the clock's epoch if the halter never saw a request, which is told apart from a real
  // halt below.
  TeamsClock::time_point engaged{};
  std::thread halter([&] {
    // Waiting for the request puts the halt after the intent was recorded and while the post is
    // open. A halt before that would test a refused lease instead.
    if (server().wait_for_requests(1, 30s)) {
      engaged = TeamsClock::now();
      engage_halt("test halt", false);
    }
  });
  auto replied = reply_teams_with_receipt(reply_of("hello owner"));
  // Taken before the join, so time spent waiting for the helper thread does not count towards the
  // limit.
  const auto ended = TeamsClock::now();
  // Joins before the first assertion, since leaving the test with a running thread object would
  // end the process. It also makes reading "engaged" free of a race.
  halter.join();
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), (ErrorRecord{"halted", "channel reply cancelled by global halt"}));
  ASSERT_NE(engaged, TeamsClock::time_point{});
  // The transfer ends with its lease (in milliseconds), long before the stand-in's 20 s; the
  // bound is loose for a loaded machine.
  EXPECT_LT(ended - engaged, 3s);
  expect_receipt(tools::AuditOutcome::failed, "halted");
  EXPECT_TRUE(stored().sentLedger.empty());
}

TEST_F(TeamsReceipt, AReceiptTheLedgerCannotTakeIsDeliveredUnrecorded) {
  use_tenant_credential();
  // While the message is on its way the ledger's directory goes away: the intent is stored, the
  // outcome has nowhere to land.
  const auto moved = home.path() / "ledger-gone";
  answer_with([&](std::size_t, const testing::HttpRequest&) {
    std::filesystem::rename(ledger_dir(), moved);
    return graph_sent("m-delivered");
  });
  auto replied = reply_teams_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  // This kind sets the case apart from a failed post: a caller that sent the reply again would put
  // it into the chat twice.
  EXPECT_EQ(replied.error().kind, "delivered_unrecorded");
  // Only the beginning is compared, as the rest comes from the underlying file error.
  EXPECT_TRUE(replied.error().message.starts_with(
      "the reply was delivered, but its ledger receipt was not recorded (audit_unavailable: record channel reply "
      "outcome: "))
      << replied.error().message;
  // The sent ledger is in the Teams config, outside the moved directory, so the id is kept and the
  // poll loop can still recognize the message.
  EXPECT_EQ(stored().sentLedger, std::vector<std::string>{"m-delivered"});
}

// ---- The status ----

using TeamsStatusQuery = TeamsStandIn;

TEST_F(TeamsStatusQuery, ARefusedLeaseCountsAsNotConnectedWithoutAskingTheKeyring) {
  seed(bound_config());
  EXPECT_EQ(teams_status_of(), (TeamsStatus{true, true, true, true}));
  // Counted after the first query, so that only lookups made during the halt could raise it.
  const std::size_t lookups = keyring.calls().size();
  engage_halt("test halt", false);
  EXPECT_EQ(teams_status_of(), (TeamsStatus{true, true, false, false}));
  EXPECT_EQ(keyring.calls().size(), lookups);
}

// ---- The owner binding ----

using TeamsBinding = TeamsStandIn;

TEST_F(TeamsBinding, ActiveOnlyWhenSwitchedOnWithChatUserAndGeneration) {
  struct Case {
    std::string name;
    std::function<void(TeamsConfig&)> change;
    bool active;
  };
  // Each row after the first takes one thing away from a complete binding, so a failure points at
  // the single condition that was lost.
  const std::vector<Case> cases = {
      {"bound", [](TeamsConfig&) {}, true},
      {"switched off", [](TeamsConfig& c) { c.enabled = false; }, false},
      {"no self-chat", [](TeamsConfig& c) { c.selfChatId.reset(); }, false},
      {"no owner", [](TeamsConfig& c) { c.ownerUserId.reset(); }, false},
  };
  for (const Case& c : cases) {
    TeamsConfig config = bound_config();
    c.change(config);
    seed(config);
    auto binding = teams_owner_binding();
    // An inactive binding is a successful answer holding no value; an error is kept for a config
    // that cannot be read.
    ASSERT_TRUE(binding) << c.name;
    ASSERT_EQ(binding->has_value(), c.active) << c.name;
    if (!c.active) continue;
    EXPECT_EQ((*binding)->principal, "teams:" + kOwner);
    EXPECT_EQ((*binding)->bindingGeneration, kTeamsGeneration);
  }
}

TEST_F(TeamsBinding, ARequestGrantOfTheOldGenerationIsStaleAfterANewBinding) {
  // Only the fields that matter for the comparison are filled in by hand, with the generation the
  // config is seeded with.
  local_tool_broker::ValidatedRequestGrant validated;
  validated.grant.ingress = RequestIngress::paired_teams;
  validated.grant.bindingGeneration = kTeamsGeneration;
  validated.owner_principal = "teams:" + kOwner;
  auto verdict = [&] {
    auto checked = local_tool_broker::check_request_binding_fresh(validated, "standing-1");
    return checked ? std::string("fresh") : checked.error().kind;
  };
  seed(bound_config());
  EXPECT_EQ(verdict(), "fresh");

  // The chat, the owner and the switch stay as they were, so the new generation alone makes the
  // grant stale.
  ASSERT_TRUE(update_teams_config([](TeamsConfig& c) -> Status {
    c.bindingGeneration = std::string(32, 'e');
    return {};
  }));
  EXPECT_EQ(verdict(), "request_binding_stale");

  ASSERT_TRUE(teams_disable());
  EXPECT_EQ(verdict(), "request_binding_stale");

  // With an unreadable config nobody can tell whether the grant still holds, so the check fails
  // with a kind of its own and does not call it stale.
  testing::write_file(config_file(), "{ broken");
  EXPECT_EQ(verdict(), "request_binding_unavailable");
}

}  // namespace
}  // namespace orrivel::teams_remote::teams_testing
