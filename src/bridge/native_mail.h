// The agent's native mail tools: mail.list, mail.draft and mail.send. Each verifies the host pin,
// runs its own checks (the compose tools only) and hands the work to the native provider, which on
// this platform answers "feature_unavailable".
//
// Where they run: on a worker of the pool the work runs in place inside a BlockingScope, so the
// pool hands its queued tasks on; elsewhere mail.list and mail.draft run on the calling thread and
// mail.send runs its lease, checks and provider step on a thread "mail-send" whose result is waited
// for ("spawn temporary runtime for mail.send: " and "join temporary runtime for mail.send: " when
// that thread fails, kind "runtime_failed").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/native_provider.h"

namespace orrivel::native_mail {

inline constexpr std::string_view kMailCancelledText = "Mail operation cancelled before terminal provider completion";

// The support-address test on a recipient text: trimmed, ASCII letters lowered, the local part
// before the first "@" (all of it without one), the base before the first "+"; one of the
// well-known names, or a base of at least 7 bytes beginning or ending with "support", or of at
// least 8 bytes beginning with "helpdesk".
bool is_support_address(std::string_view to);

// Refuses a support address ("escalation_blocked", quoting the trimmed `to` in its own case) unless
// the owner confirmed this recipient.
Status refuse_escalation_recipient(std::string_view to, std::optional<bool> user_confirmed_recipient);

// The checks and the provider step of mail.send: an outbound lease first (a refusal is "halted"
// while halted, else "lease_expired", with kMailCancelledText), then the recipient ("to is
// required", "invalid email address: "), the subject ("subject is required"), the guard, and the
// provider with a copy of the lease. The lease ends with the call.
Result<MailActionResult> validate_mail_send(const MailComposeArgs& args);
// The same for mail.draft without the lease and the subject rule.
Result<MailActionResult> validate_mail_draft(const MailComposeArgs& args);

// The executors. The result is the provider's record as a value; its error passes unchanged.
Result<nlohmann::json> mail_list_tool(const local_tool_host::HostPin& pin, std::uint32_t limit, bool unread_only);
Result<nlohmann::json> mail_draft_tool(const local_tool_host::HostPin& pin, const MailComposeArgs& args);
Result<nlohmann::json> mail_send_tool(const local_tool_host::HostPin& pin, const MailComposeArgs& args);

}  // namespace orrivel::native_mail
