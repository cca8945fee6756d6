// The receipted reply to the paired owner, the owner binding it needs, and the agent's
// unreceipted channel send, in process against the stand-in. The account credential comes
// through the bridges' test seam; the device identity and the tool ledger are the real ones of
// the test HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/device_identity.h"
#include "telegram_remote/send_fixture.h"
#include "support/dispatch_producer.h"

namespace orrivel::telegram_remote::send_testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using local_tool_ledger::LocalToolAuditRecord;

const TenantCredential kTenant{"tenant-7", "bearer-7"};

class ReceiptedReply : public SendStandIn {
 protected:
  // The key is derived from this HOME's device identity and the tenant id, so it must use the same
  // tenant that use_tenant_credential hands out, or no record would verify. A failed identity
  // stops here, before the key and configuration exist.
  void SetUp() override {
    auto device = ensure_device_identity();
    ASSERT_TRUE(device) << device.error().message;
    key = local_tool_ledger::ledger_privacy_key(*device, kTenant.tenant_id);
    seed(paired_config());
  }

  // Replaces only the reply source. The fixture's destructor clears the override, so a test that
  // skips this call meets the platform's own credential loader.
  static void use_tenant_credential() {
    channel_bridge::BridgeCredentialSources sources;
    sources.reply = [] { return std::expected<TenantCredential, WizardError>(kTenant); };
    channel_bridge::set_bridge_credential_sources_for_testing(sources);
  }

  std::filesystem::path ledger_dir() const { return home.state_dir() / "local-tool-broker" / "v1"; }

  // Every record the ledger holds, in the order written.
  std::vector<LocalToolAuditRecord> records() const {
    return ::orrivel::testing::ledger_audit_records(home.state_dir());
  }

  // The reply's two records: the intent admitted before the send and the one outcome after it.
  void expect_receipt(tools::AuditOutcome outcome, std::optional<std::string> error_kind) const {
    const auto all = records();
    // Has to be fatal: the two references below index the vector directly.
    ASSERT_EQ(all.size(), 2u);
    const LocalToolAuditRecord& intent = all[0];
    const LocalToolAuditRecord& terminal = all[1];
    EXPECT_EQ(intent.outcome, tools::AuditOutcome::intent_persisted);
    // The shared execution id is what pairs an outcome with its intent.
    EXPECT_EQ(terminal.executionId, intent.executionId);
    EXPECT_EQ(terminal.outcome, outcome);
    // A completed reply passes nullopt here, so an error kind left on a success fails too.
    EXPECT_EQ(terminal.errorKind, error_kind);
    for (const auto* r : {&intent, &terminal}) {
      EXPECT_EQ(r->toolName, "channel.reply");
      EXPECT_EQ(r->auditKind, "channel.reply");
      EXPECT_EQ(r->governanceClass, "write");
      EXPECT_EQ(r->authorizationBasis, "paired_owner_binding");
      EXPECT_EQ(r->requestIngress, "paired_telegram");
      EXPECT_TRUE(tools::audit_record_verifies(*r, key.span()));
      // Nothing of the owner, the request or the reply in clear.
      const std::string text = tools::write_audit_record(*r);
      // These are the principal, request id, source text, reply text and binding generation from
      // reply_of and paired_config. The source text is searched without its question mark, which
      // still matches the full sentence.
      for (std::string_view secret : {"telegram:7", "7300142918", "what is on today", "hello owner", kGeneration.c_str()})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  SecretBytes key;
};

// The configuration is paired, so the missing credential alone stops the reply, before an intent
// is stored.
TEST_F(ReceiptedReply, OnThisPlatformNothingIsSentOrRecorded) {
  auto replied = reply_telegram_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(),
            TelegramError("platform_unsupported", "wizard_load_credentials is unsupported on this platform"));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptedReply, WithoutAnActiveBindingNothingIsPrepared) {
  // With the credential in place, the switched-off binding is the only thing left to refuse the
  // reply.
  use_tenant_credential();
  TelegramConfig off = paired_config();
  off.enabled = false;
  seed(off);
  auto replied = reply_telegram_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), TelegramError("not_paired", "Telegram owner binding is not active"));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptedReply, DeliveredIsACompletedReceiptVerifyingUnderTheAccountsKey) {
  use_tenant_credential();
  ASSERT_TRUE(reply_telegram_with_receipt(reply_of("hello owner")));
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"hello owner"});
  expect_receipt(tools::AuditOutcome::completed, std::nullopt);
  EXPECT_EQ(records()[1].summaryCode, "channel_reply_completed");
}

// The message tells the two halts apart: here the lease is never granted and the text says
// "outbound operation", while a halt during the send says "channel reply" and leaves two records.
TEST_F(ReceiptedReply, UnderTheHaltTheLeaseRefusesBeforeAnythingIsAdmitted) {
  use_tenant_credential();
  engage_halt("test halt", false);
  auto replied = reply_telegram_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), TelegramError("halted", "outbound operation cancelled by global halt"));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(ReceiptedReply, AHaltDuringTheSendEndsItAtOnceWithAFailedReceipt) {
  use_tenant_credential();
  answer_with([](std::size_t, const testing::HttpRequest&) {
    testing::HttpResponse slow = sent_ok();
    // Far above the 5s bound below, so a send that sat out the answer could not pass.
    slow.delay_before_headers = 20s;
    return slow;
  });
  Clock::time_point engaged{};
  // The reply blocks this thread, so the halt must come from another one. It waits for the request
  // to arrive, which puts the halt after the intent and in the middle of the transfer.
  std::thread halter([&] {
    // The time limit lets the thread finish, and the join return, even if no request ever arrives.
    if (server().wait_for_requests(1, 30s)) {
      engaged = Clock::now();
      engage_halt("test halt", false);
    }
  });
  auto replied = reply_telegram_with_receipt(reply_of("hello owner"));
  // Taken before the join, so the halter's own finishing time is not measured.
  const auto ended = Clock::now();
  halter.join();
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), TelegramError("halted", "channel reply cancelled by global halt"));
  // Still the default value if the wait timed out, in which case the difference below would mean
  // nothing. Reading it is free of a race only after the join.
  ASSERT_NE(engaged, Clock::time_point{});
  // The transfer ends with its lease, long before the stand-in would answer (the bound is loose
  // for a loaded machine; the cancellation itself takes milliseconds).
  EXPECT_LT(ended - engaged, 5s);
  expect_receipt(tools::AuditOutcome::failed, "halted");
}

// Splits the reply into its two stages so the lease can be ended between them: preparing stores
// the intent, racing checks the lease and runs the send.
TEST_F(ReceiptedReply, ALeaseEndedBeforeTheSendSendsNothing) {
  use_tenant_credential();
  // Carries the same values as reply_of and the paired configuration, which the privacy check in
  // expect_receipt searches for.
  const local_tool_broker::ChannelReplyEffect effect{"telegram:7", kGeneration, "7300142918", "quick", "hello owner",
                                                     "what is on today?"};
  auto prepared = local_tool_broker::prepare_channel_reply(effect, RequestIngress::paired_telegram,
                                                           channel_bridge::bridge_credential_sources().reply);
  ASSERT_TRUE(prepared) << prepared.error().message;
  release_halt();  // closes the epoch of every lease held
  int sends = 0;
  auto raced = local_tool_broker::race_channel_reply(*prepared, [&](const OutboundLease& lease) {
    // Staying at 0 shows that the expired lease is noticed before the callback runs, not by the
    // sender inside it.
    ++sends;
    return telegram_send_text(reply_of("hello owner"), lease);
  });
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), (ErrorRecord{"lease_expired", "channel reply cancellation lease expired"}));
  EXPECT_EQ(sends, 0);
  EXPECT_TRUE(server().requests().empty());
  // The intent was already admitted, so even a send that never began is closed with a failed
  // outcome.
  expect_receipt(tools::AuditOutcome::failed, "lease_expired");
}

// The caller gets the Bot API's own description, while the ledger keeps only the fixed kind
// "provider_failed".
TEST_F(ReceiptedReply, ARejectedSendIsProviderFailedAndAnswersTheBotApisError) {
  use_tenant_credential();
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 400,
                                 .body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
  });
  auto replied = reply_telegram_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error(), TelegramError("upstream", "Bad Request: chat not found"));
  expect_receipt(tools::AuditOutcome::failed, "provider_failed");
}

TEST_F(ReceiptedReply, AReceiptTheLedgerCannotTakeIsDeliveredUnrecorded) {
  use_tenant_credential();
  // While the message is on its way the ledger's directory goes away: the intent is stored, the
  // outcome has nowhere to land.
  const auto moved = home.path() / "ledger-gone";
  // The handler runs when the request arrives, which is after the intent and before the outcome.
  // Moving the directory earlier would hit the intent instead.
  answer_with([&](std::size_t, const testing::HttpRequest&) {
    std::filesystem::rename(ledger_dir(), moved);
    return sent_ok();
  });
  auto replied = reply_telegram_with_receipt(reply_of("hello owner"));
  ASSERT_FALSE(replied);
  // A kind of its own lets a caller tell this from a failed send, where the owner received
  // nothing.
  EXPECT_EQ(replied.error().kind, "delivered_unrecorded");
  // Only the start is compared, because the rest is the detail of the storage error.
  EXPECT_TRUE(replied.error().message.starts_with(
      "the reply was delivered, but its ledger receipt was not recorded (audit_unavailable: record channel reply "
      "outcome: "))
      << replied.error().message;
  // One text shows that the missing receipt does not cause a second send.
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"hello owner"});
}

// ---- The owner binding ----

using OwnerBindingOfTelegram = SendStandIn;

TEST_F(OwnerBindingOfTelegram, ActiveOnlyWhenSwitchedOnWithUserAndGeneration) {
  struct Case {
    std::string name;
    std::function<void(TelegramConfig&)> change;
    bool active;
  };
  const std::vector<Case> cases = {
      {"paired", [](TelegramConfig&) {}, true},
      {"no owner chat: not looked at", [](TelegramConfig& c) { c.ownerChatId.reset(); }, true},
      {"switched off", [](TelegramConfig& c) { c.enabled = false; }, false},
      {"no owner user", [](TelegramConfig& c) { c.ownerUserId.reset(); }, false},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so one case's change cannot leak into the next.
    TelegramConfig config = paired_config();
    c.change(config);
    seed(config);
    auto binding = telegram_owner_binding();
    // Two layers: the outer result says the configuration could be read, the inner optional
    // whether a binding is active. Being switched off is an answer, not an error.
    ASSERT_TRUE(binding) << c.name;
    ASSERT_EQ(binding->has_value(), c.active) << c.name;
    if (!c.active) continue;
    // The principal comes from the owner's user id, 7, and not from the chat id, 42, which is why
    // the case without a chat is still active.
    EXPECT_EQ((*binding)->principal, "telegram:7") << c.name;
    EXPECT_EQ((*binding)->bindingGeneration, kGeneration) << c.name;
  }
}

// The grant stays fixed while the file changes beneath it, and each verdict reads the file again.
TEST_F(OwnerBindingOfTelegram, ARequestGrantIsFreshOnlyForTheLiveOwnerAndGeneration) {
  local_tool_broker::ValidatedRequestGrant validated;
  validated.grant.ingress = RequestIngress::paired_telegram;
  validated.grant.bindingGeneration = kGeneration;
  validated.owner_principal = "telegram:7";
  auto verdict = [&] {
    auto checked = local_tool_broker::check_request_binding_fresh(validated, "standing-1");
    return checked ? std::string("fresh") : checked.error().kind;
  };

  seed(paired_config());
  EXPECT_EQ(verdict(), "fresh");

  TelegramConfig renewed = paired_config();
  // The owner is still user 7; only the generation differs, 32 b's against the grant's 32 a's, and
  // that alone makes the grant stale.
  renewed.bindingGeneration = std::string(32, 'b');
  seed(renewed);
  EXPECT_EQ(verdict(), "request_binding_stale");

  TelegramConfig off = paired_config();
  // Owner and generation both match the grant again, so the switch alone decides.
  off.enabled = false;
  seed(off);
  EXPECT_EQ(verdict(), "request_binding_stale");

  // A file the bridge cannot read says nothing about the owner.
  auto path = telegram_config_path();
  ASSERT_TRUE(path);
  testing::write_file(*path, "{ not json");
  EXPECT_EQ(verdict(), "request_binding_unavailable");
}

// ---- The agent's channel send ----

using ChannelSend = SendStandIn;

// Both faults are present at once, so the error shows which is checked first: the halt, before the
// configuration is parsed.
TEST_F(ChannelSend, AHaltWinsOverACorruptConfiguration) {
  auto path = telegram_config_path();
  ASSERT_TRUE(path);
  testing::write_file(*path, "{ not json");
  engage_halt("test halt", false);
  auto sent = send_telegram_for_channel("hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), TelegramError("halted", "outbound operation cancelled by global halt"));
  release_halt();
  // Without the halt the broken file is the answer.
  auto broken = send_telegram_for_channel("hello");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, "parse");
  // Covers both calls: neither the halt nor the broken file let a request out.
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace orrivel::telegram_remote::send_testing
