// A channel bridge's reply to the paired owner as a governed effect: prepared under the account's
// credentials, sent while an outbound cancellation lease holds, and its one outcome appended to
// the local tool ledger as an integrity-signed audit record of the execution admitted for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/wizard.h"

namespace orrivel::local_tool_broker {

// One reply's effect, owned by the bridge's reply task.
struct ReplyEffectContext {
  // The execution's fields (executionId, tool name, digests, ...) that every outcome record
  // copies; its intent was admitted to `ledger` before the send.
  local_tool_ledger::LocalToolAuditRecord recordTemplate;
  std::shared_ptr<const local_tool_ledger::LocalToolLedgerStore> ledger;
  SecretBytes auditKey;  // 32 bytes
  OutboundLease lease;   // taken before the send
};

enum class ReplyOutcome { completed, failed };

// The bridge's side of the preparation once the credentials are loaded: admit the execution and
// take the lease.
using ReplyContextBuilder = std::function<Result<ReplyEffectContext>(const TenantCredential&)>;

// Loads the account credentials through `source` (the tenant credential store by default) and
// hands them to `build`. The store's error is answered unchanged and nothing is built; on this
// platform that is always platform_unsupported "wizard_load_credentials is unsupported on this
// platform", so no reply is ever sent.
Result<ReplyEffectContext> load_reply_credentials(const ReplyContextBuilder& build,
                                                  const CredentialSource& source = load_tenant_credential);

// Appends the outcome record: the template with the time, a fresh event id, the outcome, the
// detail as errorKind (cut to 64 characters), summaryCode "channel_reply_completed" or
// "channel_reply_failed" and the integrity digest. Error: audit_unavailable "record channel
// reply outcome: " + the ledger's message.
Status record_channel_reply(const ReplyEffectContext& ctx, ReplyOutcome outcome,
                            std::optional<std::string_view> detail = std::nullopt);

// After the provider accepted the reply: a completed record while the lease still holds;
// otherwise a failed record with the detail "halted" (the halt struck) or "lease_expired", and
// that cancellation's error. A recording failure is answered in place of either.
Status record_channel_reply_delivered(const ReplyEffectContext& ctx);

// "halted" / "channel reply cancelled by global halt", "approval_pending" / "channel reply
// cancelled because approval is pending", "lease_expired" / "channel reply cancellation lease
// expired".
ErrorRecord channel_reply_cancel_error(LeaseCancelReason reason);

// "delivered_unrecorded": the reply reached the owner but its receipt failed.
ErrorRecord delivered_unrecorded_error(const ErrorRecord& recording);

// ---- The bridges' side ----

// What one reply is, as its receipt keeps it: every text only as a digest keyed for the account.
struct ChannelReplyEffect {
  std::string principal;          // the owner binding's
  std::string bindingGeneration;  // the owner binding's
  std::string requestId;          // the inbound message (or job origin) being answered
  std::string kind;               // "safety", "help", "status", "quick", "failure", "ack", "settlement"
  std::string replyText;
  std::string sourceText;         // the owner's request
};

inline constexpr std::uint32_t kChannelReplyRateLimit = 600;
inline constexpr std::uint64_t kChannelReplyRateWindowMs = 60'000;

// The preparation all four bridges share. After the credential loads (its error unchanged,
// nothing else done): the outbound lease (a refusal is its outbound error, nothing admitted);
// the device identity and ledger_privacy_key(device, tenant id); the ledger; then one admitted
// execution: toolName and auditKind "channel.reply", class "write", authorizationBasis
// "paired_owner_binding", requestIngress the ingress's name, a fresh executionId, one nonce
// claim, at most 600 replies per 60,000 ms. Its digests are keyed over the principal, the
// generation, the request id, the kind, the reply and the source; no text is kept in clear.
// The ledger's refusals come back as themselves.
Result<ReplyEffectContext> prepare_channel_reply(const ChannelReplyEffect& effect, RequestIngress ingress,
                                                 const CredentialSource& source);

// The lease as it stands: when it has ended, the failed record with its reason (a recording
// failure is ignored: the cancellation is the answer) and the cancellation's error.
std::optional<ErrorRecord> end_channel_reply_if_cancelled(const ReplyEffectContext& ctx);

// The race of a prepared reply against the halt, on the calling thread: the pinned client ends
// a transfer the moment its lease ends, so no second thread watches. The lease is checked, the
// send runs with a copy of the effect's lease and, whatever it gave, the lease is checked again
// before its result counts. Ended: the failed record with the reason and the cancellation's
// error. The send's error: a failed record "provider_failed" and that error. Delivered:
// record_channel_reply_delivered, whose error becomes delivered_unrecorded. `send` answers an
// std::expected<void, E> where E is made from an ErrorRecord.
template <class Send>
auto race_channel_reply(const ReplyEffectContext& ctx, Send&& send) -> decltype(send(OutboundLease(ctx.lease))) {
  using Sent = decltype(send(OutboundLease(ctx.lease)));
  using Error = typename Sent::error_type;
  if (auto ended = end_channel_reply_if_cancelled(ctx)) return std::unexpected(Error(*ended));
  Sent sent = send(OutboundLease(ctx.lease));
  if (auto ended = end_channel_reply_if_cancelled(ctx)) return std::unexpected(Error(*ended));
  if (!sent) {
    (void)record_channel_reply(ctx, ReplyOutcome::failed, "provider_failed");
    return sent;
  }
  if (auto recorded = record_channel_reply_delivered(ctx); !recorded)
    return std::unexpected(Error(delivered_unrecorded_error(recorded.error())));
  return {};
}

}  // namespace orrivel::local_tool_broker
