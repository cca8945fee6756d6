/*
 * Surrounds one outgoing channel reply with ledger records: an intent admitted before the send and
 * an outcome appended after it. prepare_channel_reply loads the credential, takes the lease,
 * derives the key, opens the ledger and admits the intent, then returns all of this as the
 * context. The outcome functions copy the context's record, so both records share one execution
 * id, and they read the lease to choose between completed and failed. Nothing here remembers that
 * an outcome was written, so a caller must take a single outcome path per context.
 */
#include "bridge/local_tool_broker/channel_replies.h"

#include <array>

#include "bridge/clock.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_broker {
namespace {

// Applied to characters and then to bytes: 64 three-byte characters pass the first cut as 192
// bytes, and the second brings them to at most 64 bytes.
constexpr std::size_t kDetailLimit = 64;
constexpr std::uint64_t kReplyClaimRetentionMs = 604'800'000;  // seven days, as the dispatcher's

// Each digest names what it covers, so equal texts in two roles never give equal digests.
std::string reply_digest(std::span<const std::uint8_t> key, std::string_view role, std::string_view text) {
  // For the role "kind" and the text "ack" the digest covers "channel.reply.kind", a newline and
  // "ack". The newline marks where the role ends, so a role must not contain one.
  return tools::keyed_digest(key, "channel.reply." + std::string(role) + "\n" + std::string(text));
}

// Builds the record in dependency order: the execution id feeds the invocation digest and the
// event id, and the integrity digest is taken over the filled record.
local_tool_ledger::LocalToolAuditRecord reply_intent_record(const ChannelReplyEffect& effect, RequestIngress ingress,
                                                            std::span<const std::uint8_t> key, std::uint64_t now) {
  const std::string ingress_name(request_ingress_name(ingress));
  local_tool_ledger::LocalToolAuditRecord r;
  r.executionId = random_hex(32);
  r.occurredAtMs = now;
  r.authoritySha256 = reply_digest(key, "principal", effect.principal);
  // Mixes in the ingress, so one owner arriving by two ingresses has the same authority digest but
  // two admission digests.
  r.admissionAuthoritySha256 = reply_digest(key, "admission", ingress_name + "\n" + effect.principal);
  r.brokerSessionSha256 = reply_digest(key, "generation", effect.bindingGeneration);
  r.turnSha256 = reply_digest(key, "request", effect.requestId);
  r.sequence = 1;
  r.toolName = "channel.reply";
  r.governanceClass = "write";
  r.auditKind = "channel.reply";
  r.outcome = tools::AuditOutcome::intent_persisted;
  r.schemaSha256 = reply_digest(key, "kind", effect.kind);
  // The execution id is part of the list, so sending the same text twice for the same request
  // still gives two different invocation digests.
  const std::array<std::string, 8> whole = {ingress_name,   effect.principal, effect.bindingGeneration,
                                            effect.requestId, effect.kind,    effect.replyText,
                                            effect.sourceText, r.executionId};
  r.invocationSha256 = tools::keyed_list_digest(key, whole);
  r.argsSha256 = reply_digest(key, "text", effect.replyText);
  r.requestScopeSha256 = reply_digest(key, "source", effect.sourceText);
  r.authorizationBasis = "paired_owner_binding";
  r.requestIngress = ingress_name;
  r.summaryCode = "channel_reply_prepared";
  r.eventId = local_tool_ledger::new_event_id(r.executionId, r.outcome, now, "", r.summaryCode);
  // Must stay last: a covered field changed after this would no longer match the digest.
  r.integritySha256 = tools::audit_record_digest(r, key);
  return r;
}

Result<ReplyEffectContext> admit_channel_reply(const ChannelReplyEffect& effect, RequestIngress ingress,
                                               const TenantCredential& credential) {
  // Taken first, so a refused lease returns before the device identity or the ledger is touched.
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(lease.error());
  auto device = load_device_identity();
  if (!device) return fail(device.error().code, "load device identity: " + device.error().message);
  SecretBytes key = local_tool_ledger::ledger_privacy_key(*device, credential.tenant_id);
  auto config = TRY(local_tool_ledger::open_local_tool_ledger());
  auto ledger = std::make_shared<const local_tool_ledger::LocalToolLedgerStore>(std::move(config));

  const std::uint64_t now = now_ms();
  local_tool_ledger::LocalToolAuditRecord intent = reply_intent_record(effect, ingress, key.span(), now);
  local_tool_ledger::LedgerClaim nonce;
  nonce.claim_sha256 = reply_digest(key.span(), "nonce", intent.executionId);
  nonce.execution_id = intent.executionId;
  nonce.invocation_sha256 = intent.invocationSha256;
  nonce.created_at_ms = now;
  // A claim made at 1,000 ms is kept until 604,801,000 ms.
  nonce.retain_until_ms = now + kReplyClaimRetentionMs;
  nonce.kind = local_tool_ledger::LedgerClaimKind::nonce;
  const local_tool_ledger::AdmissionPolicy policy{std::nullopt, kChannelReplyRateWindowMs, kChannelReplyRateLimit};
  auto admitted = TRY(ledger->admit_execution(std::span(&nonce, 1), intent, policy));
  // A fresh execution id cannot meet an earlier claim; if it ever did, nothing may be sent.
  if (admitted.state != local_tool_ledger::AdmissionState::admitted)
    return fail("audit_unavailable", "admit channel reply: its claim is already held");
  // The moves wait until here because the claim and the admission above still read the intent and
  // the key.
  return ReplyEffectContext{std::move(intent), std::move(ledger), std::move(key), std::move(*lease)};
}

}  // namespace

Result<ReplyEffectContext> load_reply_credentials(const ReplyContextBuilder& build, const CredentialSource& source) {
  auto credential = source();
  if (!credential) return fail(credential.error());
  // The credential is a local of this function, so `build` must not keep a reference to it in the
  // context.
  return build(*credential);
}

Status record_channel_reply(const ReplyEffectContext& ctx, ReplyOutcome outcome, std::optional<std::string_view> detail) {
  // The copy keeps the execution id and the digests of the intent; the time, event id, outcome,
  // detail, summary code and integrity digest are replaced below.
  local_tool_ledger::LocalToolAuditRecord record = ctx.recordTemplate;
  record.occurredAtMs = now_ms();
  const bool completed = outcome == ReplyOutcome::completed;
  // The random part keeps two records of one execution apart even within the same millisecond.
  record.eventId = sha256_hex("channel.reply\n" + record.executionId + "\n" + (completed ? "Completed" : "Failed") +
                              "\n" + std::to_string(record.occurredAtMs) + "\n" + uuid_v4());
  record.outcome = completed ? tools::AuditOutcome::completed : tools::AuditOutcome::failed;
  // The ledger bounds errorKind in bytes: a cut by characters alone could still be refused.
  if (detail) record.errorKind = std::string(text::cut_bytes(text::cut_scalars(*detail, kDetailLimit), kDetailLimit));
  else record.errorKind.reset();
  record.summaryCode = completed ? "channel_reply_completed" : "channel_reply_failed";
  // The copy still carries the intent's digest. It is emptied so that the new digest is computed
  // with this field blank, as the intent's was.
  record.integritySha256.clear();
  record.integritySha256 = tools::audit_record_digest(record, ctx.auditKey.span());
  if (auto appended = ctx.ledger->append_audit_event(record); !appended)
    return fail("audit_unavailable", "record channel reply outcome: " + appended.error().message);
  return {};
}

Status record_channel_reply_delivered(const ReplyEffectContext& ctx) {
  // The reply is already out, so an ended lease changes only what is recorded and answered, not
  // whether the owner got it.
  const std::optional<LeaseCancelReason> reason = lease_cancel_reason(ctx.lease);
  if (!reason) return record_channel_reply(ctx, ReplyOutcome::completed);
  // A latch that opened after the send is not the halt: the lease simply ended.
  const LeaseCancelReason ended = *reason == LeaseCancelReason::halted ? LeaseCancelReason::halted
                                                                       : LeaseCancelReason::lease_expired;
  const char* code = ended == LeaseCancelReason::halted ? "halted" : "lease_expired";
  TRY(record_channel_reply(ctx, ReplyOutcome::failed, code));
  return fail(channel_reply_cancel_error(ended));
}

Result<ReplyEffectContext> prepare_channel_reply(const ChannelReplyEffect& effect, RequestIngress ingress,
                                                 const CredentialSource& source) {
  // The lambda borrows `effect`, which is sound because the builder runs before this call returns.
  return load_reply_credentials(
      [&](const TenantCredential& credential) { return admit_channel_reply(effect, ingress, credential); }, source);
}

// Writes nothing while the lease holds. Once it has ended, each call appends another failed
// record, so the caller must stop at the first error it gets. The reason is kept as it is,
// approval_pending included, unlike in record_channel_reply_delivered.
std::optional<ErrorRecord> end_channel_reply_if_cancelled(const ReplyEffectContext& ctx) {
  const std::optional<LeaseCancelReason> reason = lease_cancel_reason(ctx.lease);
  if (!reason) return std::nullopt;
  ErrorRecord cancelled = channel_reply_cancel_error(*reason);
  (void)record_channel_reply(ctx, ReplyOutcome::failed, cancelled.kind);
  return cancelled;
}

// The codes also reach the ledger as the failed record's detail, and
// record_channel_reply_delivered spells two of them itself, so a renamed code must change in both
// places.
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

// Has a code of its own so that the caller does not take it for a failed send: sending again would
// give the owner the reply twice. The recording error's kind and message are kept inside the text.
ErrorRecord delivered_unrecorded_error(const ErrorRecord& recording) {
  return {"delivered_unrecorded", "the reply was delivered, but its ledger receipt was not recorded (" +
                                      recording.kind + ": " + recording.message + ")"};
}

}  // namespace orrivel::local_tool_broker
