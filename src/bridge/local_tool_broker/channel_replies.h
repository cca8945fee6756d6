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

}  // namespace orrivel::local_tool_broker
