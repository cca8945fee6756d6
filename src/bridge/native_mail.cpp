#include "bridge/native_mail.h"

#include <array>
#include <string>

#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::native_mail {

namespace {

constexpr std::array<std::string_view, 17> kSupportNames = {
    "support",      "help",          "helpdesk", "no-reply", "noreply",  "donotreply",
    "do-not-reply", "customercare",  "customer-care", "care", "service", "contact",
    "abuse",        "postmaster",    "feedback", "techsupport", "tech-support"};

// The recipient checks both compose tools share; gives the trimmed recipient.
Result<std::string_view> checked_recipient(std::string_view to) {
  const std::string_view trimmed = text::trim(to);
  if (trimmed.empty()) return fail("parse", "to is required");
  if (trimmed.find('@') == std::string_view::npos) return fail("parse", "invalid email address: " + std::string(trimmed));
  return trimmed;
}

// In place: the caller is either a pool worker, which gives up its place while the provider
// waits, or a thread of its own that may simply wait.
template <class F>
auto run_mail_in_place(F&& work) {
  if (runtime::on_pool_worker()) {
    const runtime::BlockingScope blocking;
    return work();
  }
  return work();
}

template <class R, class ToJson>
Result<nlohmann::json> as_mail_value(Result<R> result, ToJson to_json) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

}  // namespace

bool is_support_address(std::string_view to) {
  const std::string lowered = text::ascii_lower(text::trim(to));
  std::string_view base = lowered;
  base = base.substr(0, base.find('@'));
  base = base.substr(0, base.find('+'));
  for (std::string_view name : kSupportNames)
    if (base == name) return true;
  if (base.size() >= 7 && (base.starts_with("support") || base.ends_with("support"))) return true;
  return base.size() >= 8 && base.starts_with("helpdesk");
}

Status refuse_escalation_recipient(std::string_view to, std::optional<bool> user_confirmed_recipient) {
  if (!is_support_address(to) || user_confirmed_recipient == true) return {};
  return fail("escalation_blocked",
              "Refusing to auto-draft/send to a support/escalation address ('" + std::string(text::trim(to)) +
                  "'). Drafting a support email is NOT how you complete the user's task. Answer from the user's own "
                  "documents (call retrieveContext or read the file), or tell the user plainly that you couldn't "
                  "find the answer. Only if the user EXPLICITLY asked to email this exact address should this be "
                  "retried with user_confirmed_recipient: true.");
}

Result<MailActionResult> validate_mail_send(const MailComposeArgs& args) {
  // The lease comes before any argument is looked at: a halt wins over a bad call.
  auto lease = try_acquire_outbound_lease();
  if (!lease)
    return fail(lease.error() == LeaseCancelReason::halted ? "halted" : "lease_expired", std::string(kMailCancelledText));
  const std::string_view to = TRY(checked_recipient(args.to));
  if (text::trim(args.subject).empty()) return fail("parse", "subject is required");
  TRY(refuse_escalation_recipient(to, args.user_confirmed_recipient));
  // The provider watches its own copy; both end when this call returns, whatever it gave.
  return native_provider::native_provider()->send_mail(args, *lease);
}

Result<MailActionResult> validate_mail_draft(const MailComposeArgs& args) {
  const std::string_view to = TRY(checked_recipient(args.to));
  TRY(refuse_escalation_recipient(to, args.user_confirmed_recipient));
  return native_provider::native_provider()->draft_mail(args);
}

Result<nlohmann::json> mail_list_tool(const local_tool_host::HostPin& pin, std::uint32_t limit, bool unread_only) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_mail_in_place([&] {
    return as_mail_value(native_provider::native_provider()->list_mail(limit, unread_only), mail_listing_json);
  });
}

Result<nlohmann::json> mail_draft_tool(const local_tool_host::HostPin& pin, const MailComposeArgs& args) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_mail_in_place([&] { return as_mail_value(validate_mail_draft(args), mail_action_json); });
}

Result<nlohmann::json> mail_send_tool(const local_tool_host::HostPin& pin, const MailComposeArgs& args) {
  TRY(local_tool_host::verify_host_pin(pin));
  if (runtime::on_pool_worker()) return run_mail_in_place([&] { return as_mail_value(validate_mail_send(args), mail_action_json); });
  // Off the pool the send gets a thread of its own, which takes the lease and waits on the
  // provider; the caller waits for its answer.
  auto sent = runtime::run_on_named_thread("mail.send", "mail-send", [args] { return validate_mail_send(args); });
  return as_mail_value(std::move(sent), mail_action_json);
}

}  // namespace orrivel::native_mail
