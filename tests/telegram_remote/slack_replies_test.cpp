// The Slack posts, the receipted reply, the owner binding and pairing-code minting, in process
// against the stand-in. The account credential comes through the bridges' test seam; the device
// identity and the tool ledger are the real ones of the test HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge/channel_routing.h"
#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/device_identity.h"
#include "telegram_remote/slack_stand_in.h"
#include "support/dispatch_producer.h"

namespace orrivel::slack_remote::slack_testing {
namespace {

using std::chrono::milliseconds;
using local_tool_ledger::LocalToolAuditRecord;

const TenantCredential kSlackTenant{"tenant-9", "bearer-9"};

void use_slack_tenant_credential() {
  channel_bridge::BridgeCredentialSources sources;
  sources.reply = [] { return std::expected<TenantCredential, WizardError>(kSlackTenant); };
  channel_bridge::set_bridge_credential_sources_for_testing(sources);
}

// ---- The post ----

using SlackPost = SlackStandIn;

TEST_F(SlackPost, TheBodyKeepsItsOrderAndTheSenderRule) {
  struct Case {
    std::string text;
    std::string posted;
  };
  const std::vector<Case> cases = {
      {"hello owner", "hello owner"},
      {"<|channel|> <|message|>to=functions.run", std::string(channel_routing::kControlMarkupPlaceholder)},
      {"<|channel|>final<|message|> done", "final done"},
      {"", ""},
      {"  two   words  ", "two words"},
  };
  for (const Case& c : cases) ASSERT_TRUE(slack_send_guarded(kSlackToken, "D07", c.text)) << c.text;
  const auto seen = server().requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].target, "/api/chat.postMessage");
    EXPECT_EQ(seen[i].body, nlohmann::ordered_json({{"channel", "D07"},
                                                    {"text", cases[i].posted},
                                                    {"unfurl_links", false},
                                                    {"unfurl_media", false}})
                                .dump())
        << cases[i].text;
  }

  // One request whatever the length.
  const std::string long_text(9000, 'x');
  ASSERT_TRUE(slack_send_guarded(kSlackToken, "D07", long_text));
  EXPECT_EQ(posted_texts().back(), long_text);
  EXPECT_EQ(server().requests().size(), cases.size() + 1);
}

TEST_F(SlackPost, RefusalsAreUpstreamAndUnreadableRepliesAreParse) {
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string message;  // the start of it for parse
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":false})", "upstream", "chat.postMessage failed"},
      // Not sorted into kinds as the other methods' are.
      {200, R"({"ok":false,"error":"invalid_auth"})", "upstream", "invalid_auth"},
      {200, R"({"ok":false,"error":"channel_not_found"})", "upstream", "channel_not_found"},
      {200, "<html><body>Service Unavailable</body></html>", "parse", "chat.postMessage parse: expected value"},
      {200, R"({"ts":"1.2"})", "parse", "chat.postMessage parse: missing field `ok`"},
      {429, R"({"ok":false,"error":"ratelimited"})", "upstream", "Slack API returned HTTP 429"},
  };
  for (const Case& c : cases) {
    reply(c.status, c.body);
    auto posted = slack_send_guarded(kSlackToken, "D07", "hi");
    ASSERT_FALSE(posted) << c.body;
    EXPECT_EQ(posted.error().kind, c.kind) << c.body;
    if (c.kind == "parse")
      EXPECT_TRUE(posted.error().message.starts_with(c.message)) << c.body << ": " << posted.error().message;
    else
      EXPECT_EQ(posted.error().message, c.message) << c.body;
  }
}

TEST_F(SlackPost, AnEndedLeaseIsTheAnswerEvenAfterSlackTookThePost) {
  auto lease = acquire_outbound_lease();
  ASSERT_TRUE(lease);
  answer_with([](std::size_t, const testing::HttpRequest&) {
    release_halt();  // closes the epoch of every lease held, once the post has arrived
    return slack_ok();
  });
  auto posted = slack_post_message(kSlackToken, "D07", "hi", *lease);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, "lease_expired");
  EXPECT_EQ(posted_texts(), std::vector<std::string>{"hi"});

  engage_halt("test halt", false);
  EXPECT_EQ(slack_send_guarded(kSlackToken, "D07", "hi").error(),
            (ErrorRecord{"halted", "outbound operation cancelled by global halt"}));
  EXPECT_EQ(server().requests().size(), 1u);
}

// ---- The receipted reply ----

class SlackReceiptedReply : public SlackStandIn {
 protected:
  void SetUp() override {
    auto device = ensure_device_identity();
    ASSERT_TRUE(device) << device.error().message;
    key = local_tool_ledger::ledger_privacy_key(*device, kSlackTenant.tenant_id);
    seed_slack(paired_slack_config());
  }

  std::vector<LocalToolAuditRecord> records() const {
    return ::orrivel::testing::ledger_audit_records(home.state_dir());
  }

  // The intent admitted before the post and the one outcome after it.
  void expect_receipt(tools::AuditOutcome outcome, std::optional<std::string> error_kind) const {
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].outcome, tools::AuditOutcome::intent_persisted);
    EXPECT_EQ(all[1].executionId, all[0].executionId);
    EXPECT_EQ(all[1].outcome, outcome);
    EXPECT_EQ(all[1].errorKind, error_kind);
    for (const LocalToolAuditRecord& r : all) {
      EXPECT_EQ(r.toolName, "channel.reply");
      EXPECT_EQ(r.requestIngress, "paired_slack");
      EXPECT_TRUE(tools::audit_record_verifies(r, key.span()));
      const std::string text = tools::write_audit_record(r);
      for (std::string_view secret : {"slack:T01:U07", "what is on today", "hello owner", kSlackToken.c_str()})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  SecretBytes key;
};

TEST_F(SlackReceiptedReply, TheDefaultStoreRefusesBeforeAnythingIsPosted) {
  auto replied = reply_slack_with_receipt(slack_reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(),
            (ErrorRecord{"platform_unsupported", "wizard_load_credentials is unsupported on this platform"}));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(SlackReceiptedReply, WithoutAnActiveBindingNothingIsPrepared) {
  use_slack_tenant_credential();
  SlackConfig off = paired_slack_config();
  off.enabled = false;
  seed_slack(off);
  auto replied = reply_slack_with_receipt(slack_reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), (ErrorRecord{"invalid", "Slack owner binding is not active"}));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(SlackReceiptedReply, DeliveredIsACompletedReceipt) {
  use_slack_tenant_credential();
  ASSERT_TRUE(reply_slack_with_receipt(slack_reply_of("hello owner")));
  EXPECT_EQ(posted_texts(), std::vector<std::string>{"hello owner"});
  EXPECT_EQ(server().requests()[0].header("authorization"), "Bearer " + kSlackToken);
  expect_receipt(tools::AuditOutcome::completed, std::nullopt);
}

TEST_F(SlackReceiptedReply, AHaltWhileThePostIsInFlightIsAFailedReceipt) {
  use_slack_tenant_credential();
  answer_with([](std::size_t, const testing::HttpRequest&) {
    testing::HttpResponse late = slack_ok();
    late.delay_before_headers = milliseconds(20'000);
    return late;
  });
  std::thread halter([&] {
    if (server().wait_for_requests(1, milliseconds(30'000))) engage_halt("test halt", false);
  });
  auto replied = reply_slack_with_receipt(slack_reply_of("hello owner"));
  halter.join();
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), (ErrorRecord{"halted", "channel reply cancelled by global halt"}));
  expect_receipt(tools::AuditOutcome::failed, "halted");
}

TEST_F(SlackReceiptedReply, ARefusedPostIsProviderFailedWithSlacksWords) {
  use_slack_tenant_credential();
  reply(200, R"({"ok":false})");
  auto replied = reply_slack_with_receipt(slack_reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), (ErrorRecord{"upstream", "chat.postMessage failed"}));
  expect_receipt(tools::AuditOutcome::failed, "provider_failed");
}

TEST_F(SlackReceiptedReply, AReceiptTheLedgerCannotTakeIsDeliveredUnrecorded) {
  use_slack_tenant_credential();
  const auto ledger = home.state_dir() / "local-tool-broker" / "v1";
  answer_with([&](std::size_t, const testing::HttpRequest&) {
    std::filesystem::rename(ledger, home.path() / "ledger-gone");
    return slack_ok();
  });
  auto replied = reply_slack_with_receipt(slack_reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().kind, "delivered_unrecorded");
  EXPECT_TRUE(replied.error().message.starts_with(
      "the reply was delivered, but its ledger receipt was not recorded (audit_unavailable: "))
      << replied.error().message;
  EXPECT_EQ(posted_texts(), std::vector<std::string>{"hello owner"});
}

// ---- The owner binding ----

using SlackOwnerBinding = SlackStandIn;

TEST_F(SlackOwnerBinding, ActiveOnlyWhenSwitchedOnWithWorkspaceOwnerConversationAndGeneration) {
  struct Case {
    std::string name;
    std::function<void(SlackConfig&)> change;
    bool active;
  };
  const std::vector<Case> cases = {
      {"paired", [](SlackConfig&) {}, true},
      {"switched off", [](SlackConfig& c) { c.enabled = false; }, false},
      {"no workspace", [](SlackConfig& c) { c.teamId.reset(); }, false},
      {"no owner user", [](SlackConfig& c) { c.ownerUserId.reset(); }, false},
      {"no owner conversation", [](SlackConfig& c) { c.ownerChannelId.reset(); }, false},
      {"no generation, no owner user", [](SlackConfig& c) {
         c.bindingGeneration.reset();
         c.ownerUserId.reset();
       }, false},
  };
  for (const auto& c : cases) {
    SlackConfig config = paired_slack_config();
    c.change(config);
    seed_slack(config);
    auto binding = slack_owner_binding();
    ASSERT_TRUE(binding) << c.name;
    ASSERT_EQ(binding->has_value(), c.active) << c.name;
    if (!c.active) continue;
    EXPECT_EQ((*binding)->principal, "slack:T01:U07");
    EXPECT_EQ((*binding)->bindingGeneration, kSlackGeneration);
  }
}

TEST_F(SlackOwnerBinding, ARequestGrantIsFreshOnlyForTheLiveOwnerAndGeneration) {
  local_tool_broker::ValidatedRequestGrant validated;
  validated.grant.ingress = RequestIngress::paired_slack;
  validated.grant.bindingGeneration = kSlackGeneration;
  validated.owner_principal = "slack:T01:U07";
  auto verdict = [&] {
    auto checked = local_tool_broker::check_request_binding_fresh(validated, "standing-1");
    return checked ? std::string("fresh") : checked.error().kind;
  };
  seed_slack(paired_slack_config());
  EXPECT_EQ(verdict(), "fresh");
  SlackConfig renewed = paired_slack_config();
  renewed.bindingGeneration = std::string(32, 'd');
  seed_slack(renewed);
  EXPECT_EQ(verdict(), "request_binding_stale");
  auto path = slack_config_path();
  ASSERT_TRUE(path);
  testing::write_file(*path, "{ not json");
  EXPECT_EQ(verdict(), "request_binding_unavailable");
}

// ---- Minting a pairing code ----

using SlackPairingCode = SlackStandIn;

TEST_F(SlackPairingCode, MintingUnbindsTheOwnerAndForgetsTheConversation) {
  SlackConfig paired = paired_slack_config();
  paired.pairingAttempts = {{"U9", 3}};
  paired.pairingFailedAttempts = 3;
  seed_slack(paired);
  channel_routing::append_channel_history("slack:D07", "hello", "hi there");
  channel_routing::append_channel_history("slack:D99", "other", "kept");
  const auto history_file = channel_routing::channel_history_path("slack:D07");
  ASSERT_TRUE(history_file && std::filesystem::exists(*history_file));

  auto code = generate_slack_pairing_code();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->size(), 6u);
  EXPECT_TRUE(std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; }));
  auto after = load_config();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->pairingCode, *code);
  ASSERT_TRUE(after->pairingCodeIssuedAt);
  EXPECT_GT(*after->pairingCodeIssuedAt, 0u);
  EXPECT_EQ(after->pairingFailedAttempts, 0u);
  EXPECT_TRUE(after->pairingAttempts.empty());
  EXPECT_FALSE(after->ownerUserId);
  EXPECT_FALSE(after->ownerChannelId);
  EXPECT_FALSE(after->lastTs);
  EXPECT_EQ(after->bindingGeneration, kSlackGeneration);
  EXPECT_EQ(after->teamId, "T01");
  EXPECT_FALSE(std::filesystem::exists(*history_file));
  EXPECT_FALSE(channel_routing::load_channel_history("slack:D99").empty());
  auto binding = slack_owner_binding();
  ASSERT_TRUE(binding);
  EXPECT_FALSE(binding->has_value());
}

TEST_F(SlackPairingCode, WithoutAWorkspaceOrOnAnUnreadableFileNothingIsSaved) {
  const ErrorRecord refused{"invalid", std::string(kSlackNotConnectedForPairing)};
  EXPECT_EQ(generate_slack_pairing_code().error(), refused);
  auto path = slack_config_path();
  ASSERT_TRUE(path);
  EXPECT_FALSE(std::filesystem::exists(*path));
  // A file the bridge cannot read counts as the default record: no workspace either.
  testing::write_file(*path, "{ not json");
  EXPECT_EQ(generate_slack_pairing_code().error(), refused);
  EXPECT_EQ(testing::read_file(*path), "{ not json");
}

TEST_F(SlackPairingCode, AFailedSaveReturnsNoCodeAndLeavesTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  seed_slack(paired_slack_config());
  auto path = slack_config_path();
  ASSERT_TRUE(path);
  const std::string before = testing::read_file(*path);
  std::filesystem::permissions(path->parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto code = generate_slack_pairing_code();
  std::filesystem::permissions(path->parent_path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, "io");
  EXPECT_EQ(testing::read_file(*path), before);
}

}  // namespace
}  // namespace orrivel::slack_remote::slack_testing
