#include "bridge/local_tool_broker/channel_replies.h"

#include "bridge/clock.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_broker {
namespace {

constexpr std::size_t kDetailLimit = 64;

}  // namespace

Result<ReplyEffectContext> load_reply_credentials(const ReplyContextBuilder& build, const CredentialSource& source) {
  auto credential = source();
  if (!credential) return fail(credential.error());
  return build(*credential);
}

Status record_channel_reply(const ReplyEffectContext& ctx, ReplyOutcome outcome, std::optional<std::string_view> detail) {
  local_tool_ledger::LocalToolAuditRecord record = ctx.recordTemplate;
  record.occurredAtMs = now_ms();
  const bool completed = outcome == ReplyOutcome::completed;
  record.eventId = sha256_hex("channel.reply\n" + record.executionId + "\n" + (completed ? "Completed" : "Failed") +
                              "\n" + std::to_string(record.occurredAtMs) + "\n" + uuid_v4());
  record.outcome = completed ? tools::AuditOutcome::completed : tools::AuditOutcome::failed;
  // The ledger bounds errorKind in bytes: a cut by characters alone could still be refused.
  if (detail) record.errorKind = std::string(text::cut_bytes(text::cut_scalars(*detail, kDetailLimit), kDetailLimit));
  else record.errorKind.reset();
  record.summaryCode = completed ? "channel_reply_completed" : "channel_reply_failed";
  record.integritySha256.clear();
  record.integritySha256 = tools::audit_record_digest(record, ctx.auditKey.span());
  if (auto appended = ctx.ledger->append_audit_event(record); !appended)
    return fail("audit_unavailable", "record channel reply outcome: " + appended.error().message);
  return {};
}

Status record_channel_reply_delivered(const ReplyEffectContext& ctx) {
  const std::optional<LeaseCancelReason> reason = lease_cancel_reason(ctx.lease);
  if (!reason) return record_channel_reply(ctx, ReplyOutcome::completed);
  // A latch that opened after the send is not the halt: the lease simply ended.
  const LeaseCancelReason ended = *reason == LeaseCancelReason::halted ? LeaseCancelReason::halted
                                                                       : LeaseCancelReason::lease_expired;
  const char* code = ended == LeaseCancelReason::halted ? "halted" : "lease_expired";
  TRY(record_channel_reply(ctx, ReplyOutcome::failed, code));
  return fail(channel_reply_cancel_error(ended));
}

ErrorRecord channel_reply_cancel_error(LeaseCancelReason reason) {
  switch (reason) {
    case LeaseCancelReason::halted:
      return {"halted", "channel reply cancelled by global halt"};
    case LeaseCancelReason::approval_pending:
      return {"approval_pending", "channel reply cancelled because approval is pending"};
    case LeaseCancelReason::lease_expired:
      break;
  }
  return {"lease_expired", "channel reply cancellation lease expired"};
}

ErrorRecord delivered_unrecorded_error(const ErrorRecord& recording) {
  return {"delivered_unrecorded", "the reply was delivered, but its ledger receipt was not recorded (" +
                                      recording.kind + ": " + recording.message + ")"};
}

}  // namespace orrivel::local_tool_broker
