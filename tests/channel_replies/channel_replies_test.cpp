// Channel reply effects: nothing is prepared on this platform; with a fabricated context whose
// execution was admitted first, each outcome lands in the real ledger as its terminal receipt,
// decided by the outbound lease as it stands after delivery.
#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/channel_replies.h"
#include "tool_ledger/ledger_fixture.h"

namespace orrivel::local_tool_broker {
namespace {

using namespace local_tool_ledger;
using namespace local_tool_ledger::testing_support;


// Keeps what was appended instead of storing it.
struct CapturingLedger : LocalToolLedgerStore {
  CapturingLedger() : LocalToolLedgerStore(LedgerConfig{}) {}
  Status append_audit_event(const LocalToolAuditRecord& record) const override {
    records.push_back(record);
    return {};
  }
  mutable std::vector<LocalToolAuditRecord> records;
};

class ChannelReplyFixture : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto opened = open_local_tool_ledger();
    ASSERT_TRUE(opened) << opened.error().message;
    ledger = std::make_shared<const LocalToolLedgerStore>(*opened);
  }
  void TearDown() override { release_halt(); }

  // The bridge's part: the execution admitted with its intent, then the lease taken.
  ReplyEffectContext admitted(const std::string& name) {
    LocalToolAuditRecord intent =
        record(name, AuditOutcome::intent_persisted, now_ms(), "bridge", "channel.reply", key);
    auto admission = ledger->admit_execution(claims_for(intent, name), intent, loose_policy());
    EXPECT_EQ(verdict(admission), "admitted");
    auto lease = acquire_outbound_lease();
    EXPECT_TRUE(lease);
    return ReplyEffectContext{intent, ledger, SecretBytes(std::span<const std::uint8_t>(key)), std::move(*lease)};
  }
  LocalToolAuditRecord receipt(const ReplyEffectContext& ctx) {
    auto found = ledger->terminal_lookup(ctx.recordTemplate.executionId);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : LocalToolAuditRecord{};
  }

  std::array<std::uint8_t, 32> key = broker_key(42);
  std::shared_ptr<const LocalToolLedgerStore> ledger;
};
using channel_replies = ChannelReplyFixture;

TEST_F(channel_replies, NothingIsPreparedOnThisPlatform) {
  int built = 0;
  auto build = [&](const TenantCredential&) -> Result<ReplyEffectContext> {
    ++built;
    return fail("unused", "");
  };
  auto prepared = load_reply_credentials(build);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), (ErrorRecord{"platform_unsupported", "wizard_load_credentials is unsupported on this platform"}));
  EXPECT_EQ(built, 0);

  // Where a store answers, the bridge's builder gets the credential.
  auto loaded = load_reply_credentials(build, [] { return std::expected<TenantCredential, WizardError>(
                                                       TenantCredential{"tenant-1", "token"}); });
  EXPECT_EQ(built, 1);
}

TEST_F(channel_replies, OutcomeAfterDeliveryFollowsTheLease) {
  ReplyEffectContext delivered = admitted("delivered");
  EXPECT_EQ(verdict(record_channel_reply_delivered(delivered)), "ok");
  const LocalToolAuditRecord done = receipt(delivered);
  EXPECT_EQ(done.outcome, AuditOutcome::completed);
  EXPECT_EQ(done.summaryCode, "channel_reply_completed");
  EXPECT_EQ(done.errorKind, std::nullopt);
  EXPECT_EQ(done.toolName, "channel.reply");
  EXPECT_TRUE(tools::audit_record_verifies(done, key));

  // The halt struck after the provider took the reply: recorded as failed, answered as halted.
  ReplyEffectContext halted = admitted("halted");
  engage_halt("test halt", false);
  EXPECT_EQ(verdict(record_channel_reply_delivered(halted)), "halted: channel reply cancelled by global halt");
  release_halt();
  const LocalToolAuditRecord stopped = receipt(halted);
  EXPECT_EQ(stopped.outcome, AuditOutcome::failed);
  EXPECT_EQ(stopped.errorKind, "halted");
  EXPECT_EQ(stopped.summaryCode, "channel_reply_failed");
  EXPECT_TRUE(tools::audit_record_verifies(stopped, key));

  // A release closes every outstanding lease's epoch without a halt.
  ReplyEffectContext expired = admitted("expired");
  release_halt();
  EXPECT_EQ(verdict(record_channel_reply_delivered(expired)), "lease_expired: channel reply cancellation lease expired");
  EXPECT_EQ(receipt(expired).errorKind, "lease_expired");

  // One outcome per reply: a second record finds the receipt taken.
  EXPECT_EQ(verdict(record_channel_reply(delivered, ReplyOutcome::failed, "provider_failed")),
            "audit_unavailable: record channel reply outcome: terminal receipt is missing an intent or already exists");
  // And a reply whose execution was never admitted has nowhere to land.
  ReplyEffectContext unadmitted = admitted("other");
  unadmitted.recordTemplate.executionId = digest_of("never admitted");
  auto orphan = record_channel_reply(unadmitted, ReplyOutcome::completed);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, "audit_unavailable");
}

TEST(channel_replies_record, FieldsOfEachOutcomeRecord) {
  auto store = std::make_shared<CapturingLedger>();
  const auto key = broker_key(3);
  auto lease = acquire_outbound_lease();
  ASSERT_TRUE(lease);
  const LocalToolAuditRecord intent = record("r", AuditOutcome::intent_persisted, 1000, "bridge", "channel.reply", key);
  ReplyEffectContext ctx{intent, store, SecretBytes(std::span<const std::uint8_t>(key)), std::move(*lease)};

  const std::string long_detail = std::string(63, 'd') + "\u00e9tail-beyond-the-limit";
  const std::uint64_t before = now_ms();
  ASSERT_TRUE(record_channel_reply(ctx, ReplyOutcome::failed, long_detail));
  ASSERT_TRUE(record_channel_reply(ctx, ReplyOutcome::failed, std::string(70, 'k')));
  ASSERT_TRUE(record_channel_reply(ctx, ReplyOutcome::completed));
  ASSERT_EQ(store->records.size(), 3u);
  const auto& [first, second, third] = std::tie(store->records[0], store->records[1], store->records[2]);
  // The cut keeps whole characters and stays within the ledger's 64-byte bound.
  EXPECT_EQ(first.errorKind, std::string(63, 'd'));
  EXPECT_EQ(second.errorKind, std::string(64, 'k'));
  EXPECT_EQ(third.errorKind, std::nullopt);
  EXPECT_EQ(third.summaryCode, "channel_reply_completed");
  EXPECT_EQ(third.outcome, AuditOutcome::completed);
  EXPECT_GE(first.occurredAtMs, before);
  EXPECT_EQ(first.executionId, intent.executionId);
  EXPECT_EQ(first.argsSha256, intent.argsSha256);
  for (const LocalToolAuditRecord& r : store->records) {
    EXPECT_EQ(r.eventId.size(), 64u);
    EXPECT_TRUE(validate_audit_record(r)) << r.eventId;
    EXPECT_TRUE(tools::audit_record_verifies(r, key));
  }
  // Each record draws a fresh UUID, so two of one execution never share an id.
  EXPECT_NE(first.eventId, second.eventId);
  EXPECT_EQ(channel_reply_cancel_error(LeaseCancelReason::approval_pending),
            (ErrorRecord{"approval_pending", "channel reply cancelled because approval is pending"}));
  EXPECT_EQ(delivered_unrecorded_error(ErrorRecord{"audit_unavailable", "disk full"}).message,
            "the reply was delivered, but its ledger receipt was not recorded (audit_unavailable: disk full)");
}

}  // namespace
}  // namespace orrivel::local_tool_broker
