/*
 * Turns each account request into one curl child and its reply into a typed record or plain JSON.
 * The command bodies share one order: argument checks where there are arguments, then the
 * credential, the service origin, the request and the reply check, with the first failure returned
 * at once. The HTTP status is not looked at, so a refusal by the service is recognised by a string
 * "error" member in the reply. A single member table drives both the reading and the writing of
 * the billing record, and the registration at the end exposes the bodies as named commands.
 */
#include "bridge/billing.h"

#include "bridge/fsutil.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/core.h>
#include <unistd.h>

#include "bridge/bearer_header.h"
#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/process.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

constexpr std::string_view kStatusPath = "/api/orrivel/billing/status";
constexpr std::string_view kRechargeThresholdPath = "/api/orrivel/billing/recharge-threshold";
constexpr std::string_view kCheckoutSessionPath = "/api/orrivel/billing/checkout-session";
constexpr std::string_view kRedeemBetaCodePath = "/api/orrivel/billing/redeem-beta-code";
constexpr std::string_view kClaimMintPath = "/api/orrivel/auth/claim/mint";

// Both ends are accepted: 500 and 5000 pass, 499 and 5001 are refused. The refusal message spells
// the two numbers out, so it has to change with them.
constexpr std::int64_t kMinRechargeThresholdCents = 500;
constexpr std::int64_t kMaxRechargeThresholdCents = 5000;
constexpr std::array<std::string_view, 2> kCheckoutTiers = {"byo-key", "managed-10"};

constexpr std::string_view kCurlStartPrefix = "could not start curl: ";
constexpr std::string_view kXdgOpenStartPrefix = "could not start xdg-open: ";
constexpr std::size_t kBrowserOutputBytes = 64 * 1024;

using Fd = fs::UniqueFd;

// Text without the prefix comes back whole, so if the process runner words its message differently
// nothing is lost from the error.
std::string without_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// Both branches give a network error; the kind only decides which stage is named. The two kinds
// tested are reported as failures while waiting for curl, the rest as a failed start, where "could
// not start curl: X" becomes "curl spawn: X".
ErrorRecord curl_run_error(const ErrorRecord& error) {
  if (error.kind == "io_error" || error.kind == "termination_failed")
    return network_error("wait curl: " + error.message);
  return network_error("curl spawn: " + without_prefix(error.message, kCurlStartPrefix));
}

// serde_json's Value semantics: of a repeated key the last one counts.
const json::ParseOptions kReplyParse{.refuse_duplicate_keys = false};

// The whole reply is quoted after "; raw=", so a page of HTML sent in place of JSON can be seen in
// the error. The prefix has to bring its own ": ", as nothing is put between it and the parser's
// message.
Result<nlohmann::json> parse_reply(std::string_view prefix, const std::string& text) {
  auto value = json::parse_strict(text, kReplyParse);
  if (!value) return fail(upstream_error(fmt::format("{}{}; raw={}", prefix, value.error().message, text)));
  return std::move(*value);
}

// Only a string counts: {"error": "code_expired"} gives the word, while a null or an object under
// "error" gives none and the reply goes on to the caller's further checks.
std::optional<std::string> service_error(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("error");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reply check of the recharge, checkout and claim replies.
Result<nlohmann::json> checked_reply(std::string_view prefix, const std::string& text) {
  nlohmann::json value = TRY(parse_reply(prefix, text));
  if (auto error = service_error(value)) return fail(upstream_error(std::move(*error)));
  return value;
}

// Absent and mistyped members look the same to the caller, who decides whether none is an error
// (checkoutUrl) or gets a substitute (code, tenantId).
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = json::find_field(value, name);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A missing member and one that read_value refuses both give 0, so callers cannot tell them from a
// zero the service really sent.
std::int64_t whole_member_or_zero(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = json::find_field(value, name);
  if (!member) return 0;
  auto number = json::read_value<std::int64_t>(*member);
  return number ? *number : 0;
}

// ---- BillingStatus ----

using TextMember = std::optional<std::string> BillingStatus::*;
using IntMember = std::optional<std::int64_t> BillingStatus::*;
using FlagMember = std::optional<bool> BillingStatus::*;

// The alternative held by the variant also fixes the JSON type the member must have, so one row
// serves reading, writing and the repeat check. A field of a new type needs a new alternative, and
// a new row needs the array's size raised.
struct MemberSpec {
  std::string_view name;
  std::variant<TextMember, IntMember, FlagMember> member;
};

// The record's order, which is also the order it is written back in; last5Charges comes last.
const std::array<MemberSpec, 16> kStatusMembers{{
    {"tenantId", &BillingStatus::tenantId},
    {"tier", &BillingStatus::tier},
    {"unbilledCents", &BillingStatus::unbilledCents},
    {"rechargeThresholdCents", &BillingStatus::rechargeThresholdCents},
    {"minRechargeThresholdCents", &BillingStatus::minRechargeThresholdCents},
    {"maxRechargeThresholdCents", &BillingStatus::maxRechargeThresholdCents},
    {"hasPaymentMethod", &BillingStatus::hasPaymentMethod},
    {"byoConfigured", &BillingStatus::byoConfigured},
    {"stripeCustomerId", &BillingStatus::stripeCustomerId},
    {"subscriptionId", &BillingStatus::subscriptionId},
    {"subscriptionStatus", &BillingStatus::subscriptionStatus},
    {"comp", &BillingStatus::comp},
    {"betaCode", &BillingStatus::betaCode},
    {"betaRedeemedAt", &BillingStatus::betaRedeemedAt},
    {"betaExpiresAt", &BillingStatus::betaExpiresAt},
    {"betaRevokedAt", &BillingStatus::betaRevokedAt},
}};
constexpr std::string_view kChargesMember = "last5Charges";

// The charges are named separately because they are a vector and have no row in the table, yet
// giving them twice must be refused too.
bool is_status_member(std::string_view name) {
  if (name == kChargesMember) return true;
  for (const auto& spec : kStatusMembers)
    if (spec.name == name) return true;
  return false;
}

// The parsed value has already collapsed repeated keys, so a member of the record given twice
// is found on the text itself. Repeats of unknown members, and inside nested values, are
// accepted, as the record's reader ignores those.
class RepeatedMemberFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set to the first repeated name, at which point the scan stops; none after a scan that found no
  // repeat.
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // The outer object has raised the depth to 1 before its first key arrives, and keys of nested
  // objects come at 2 or more. So {"tier":"a","x":{"tier":"b"}} passes, while
  // {"tier":"a","tier":"b"} stops at the second key, because returning false ends the scan.
  bool key(string_t& name) override {
    if (depth_ != 1 || !is_status_member(name)) return true;
    if (seen_.insert(name).second) return true;
    repeated = name;
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Objects and arrays still open, counted together, so an object inside a top-level array is not
  // mistaken for the record.
  std::size_t depth_ = 0;
  std::set<std::string, std::less<>> seen_;
};

// Call it only after the same text has parsed: malformed text gives success here, since a scan
// that breaks off leaves no repeated name. A repeat is refused even when both values are equal.
Status refuse_repeated_members(std::string_view text) {
  RepeatedMemberFinder finder;
  try {
    nlohmann::json::sax_parse(text, &finder);
  } catch (const std::exception&) {
    // The text was parsed already; a failure here can only repeat that parser's complaint.
  }
  if (finder.repeated) return fail(json::duplicate_field_error(*finder.repeated));
  return {};
}

// Same wording as parse_reply with "parse status: ", so a reply of the wrong shape reads like one
// with broken syntax, and both quote the reply.
ErrorRecord status_parse_error(const ErrorRecord& error, const std::string& text) {
  return upstream_error(fmt::format("parse status: {}; raw={}", error.message, text));
}

// ---- Browser ----

std::string ending_description(const process::RunOutcome& run) {
  if (run.exit_code) return fmt::format("exit status: {}", *run.exit_code);
  if (run.signal) {
    // sigabbrev_np gives the name without "SIG", hence "signal: 9 (SIGKILL)", and null for a
    // number it has no name for, which leaves the number alone.
    if (const char* abbrev = ::sigabbrev_np(*run.signal)) return fmt::format("signal: {} (SIG{})", *run.signal, abbrev);
    return fmt::format("signal: {}", *run.signal);
  }
  return "unknown";
}

// A browser that does not open is not the command's failure: the page shows the link as well.
void open_in_browser(const std::string& url, std::chrono::milliseconds deadline) {
  process::RunOptions options;
  options.argv = {"xdg-open", url};
  // Some openers keep the browser in the foreground: past the deadline the command stops waiting
  // and answers, and the browser is left to run.
  options.timeout = deadline;
  options.detach_on_timeout = true;
  // xdg-open may start the browser in its own process group and exit: the browser must live on.
  options.leave_group_running = true;
  // xdg-open finds the desktop and the display through variables of the session, such as DISPLAY,
  // and could not reach a browser without them.
  options.inherit_env = true;
  options.stdout_capture.head = kBrowserOutputBytes;
  options.stderr_capture.head = kBrowserOutputBytes;
  auto run = process::run(options);
  std::optional<std::string> note;
  if (!run) {
    note = "xdg-open failed: " + without_prefix(run.error().message, kXdgOpenStartPrefix);
  } else {
    // The opener's own output goes to the application's diagnostics, never to the answer.
    std::fwrite(run->out.bytes.data(), 1, run->out.bytes.size(), stderr);
    std::fwrite(run->err.bytes.data(), 1, run->err.bytes.size(), stderr);
    // The time-out is asked about first because an empty exit_code also compares unequal to 0 and
    // could be reported as an exit. That same comparison is what brings an opener ended by a
    // signal into the second branch.
    if (run->timed_out)
      note = fmt::format("xdg-open still running after {} ms; no longer waiting for it", deadline.count());
    else if (run->exit_code != 0) note = "xdg-open exited with status " + ending_description(*run);
  }
  if (note) fmt::print(stderr, "[account_web_open] failed to open browser: {}\n", *note);
  std::fflush(stderr);
}

using commands::Answer;
using commands::ArgType;
using commands::CommandContext;

}  // namespace

// The variable is read again on each call, so nothing is cached between requests.
Result<std::string> maker_service_origin() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* value = std::getenv(std::string(kServiceOriginVariable).c_str());
  if (!value || !*value) return std::string(kDefaultServiceOrigin);
  std::string origin = value;
  while (origin.ends_with('/')) origin.pop_back();
  bool plain = true;
  // Refuses spaces, control bytes and DEL. The unsigned type matters: as signed chars, bytes from
  // 0x80 up would be negative and fall under the 0x20 test.
  for (unsigned char c : origin)
    if (c <= 0x20 || c == 0x7f) plain = false;
  // By now the trailing slashes are gone, since the request paths bring their own leading "/"; a
  // bare scheme has become "https:" and fails the prefix test. The message shows the setting as it
  // was given, escaped so that control bytes are visible.
  if (!plain || !origin.starts_with("https://") || origin.size() == std::string_view("https://").size())
    return fail(invalid_error(fmt::format("{} must be an https:// origin, got {}", kServiceOriginVariable,
                                          text::escape_debug(value))));
  return origin;
}

Result<std::string> billing_curl_json(std::string_view method, std::string_view url,
                                      std::optional<std::string_view> bearer_token,
                                      std::optional<std::string_view> body) {
  process::RunOptions options;
  // -sS hides the progress meter but keeps curl's error text, which the failure message quotes.
  // Without --fail, a 4xx or 5xx reply still exits with 0 and its body reaches the caller, which
  // is how the service's reason words get through. A request over the 20 seconds ends as a
  // non-zero curl exit.
  options.argv = {"curl",       "-sS", "-X",         std::string(method), "-H", "Content-Type: application/json",
                  "--max-time", "20",  "--globoff"};
  // Declared outside the block so that the descriptor stays open until the child has run:
  // inherit_fds receives only its number, and closing the file earlier would leave curl without a
  // header to read.
  std::optional<Fd> header;
  if (bearer_token) {
    header.emplace(TRY(bearer_header_file(*bearer_token)));
    options.argv.emplace_back("-H");
    options.argv.emplace_back(kBearerHeaderArg);
    options.inherit_fds.push_back({header->get(), kBearerHeaderChildFd});
  }
  if (body) {
    // --data-binary sends the bytes unchanged, where plain --data would strip line breaks, and
    // "@-" takes them from standard input, so the body stays out of the argument list.
    options.argv.emplace_back("--data-binary");
    options.argv.emplace_back("@-");
    options.stdin_data = std::string(*body);
  }
  options.argv.emplace_back(url);
  options.inherit_env = true;

  auto run = process::run(options);
  if (!run) return fail(curl_run_error(run.error()));
  // Asked before the body check because a curl that fails early may leave its input unread, and
  // its own message then names the cause. An empty exit code, as after a signal, compares unequal
  // to 0 and so fails here too.
  if (run->exit_code != 0) {
    return fail(network_error(fmt::format("curl exit {}: {}", text::debug_option(run->exit_code),
                                          text::trim(text::lossy_utf8(run->err.bytes)))));
  }
  // A curl that exited well without taking the whole body sent something other than asked.
  if (run->stdin_error) return fail(network_error("write body: " + *run->stdin_error));
  return text::lossy_utf8(run->out.bytes);
}

// Members are read in table order and the first bad one ends the reading, so a record with several
// faults reports only the earliest row.
Result<BillingStatus> read_billing_status(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct BillingStatus"));
  BillingStatus status;
  for (const MemberSpec& spec : kStatusMembers) {
    // The lambda is compiled once per alternative: a TextMember makes T std::string, an IntMember
    // std::int64_t and a FlagMember bool. The field's declared type is thus the type asked of the
    // JSON.
    Status read = std::visit(
        [&](auto member) -> Status {
          using T = typename std::remove_cvref_t<decltype(status.*member)>::value_type;
          auto field = json::read_optional_field<T>(value, spec.name);
          if (!field) return fail(std::move(field).error());
          status.*member = std::move(field->value);
          return {};
        },
        spec.member);
    if (!read) return fail(std::move(read).error());
  }
  // Read apart from the table, whose members are optionals. Only the outer array is checked; the
  // charges inside may have any shape.
  if (const nlohmann::json* charges = json::find_field(value, kChargesMember)) {
    if (!charges->is_array()) return fail(json::invalid_type_error(*charges, "a sequence"));
    status.last5Charges.assign(charges->begin(), charges->end());
  }
  return status;
}

Result<BillingStatus> parse_billing_status(std::string_view text) {
  // Repeated keys are let through here because repeats of unknown members are allowed; the next
  // step then refuses those of known ones. The order matters, as that step does not report
  // malformed text.
  nlohmann::json value = TRY(json::parse_strict(text, kReplyParse));
  TRY(refuse_repeated_members(text));
  return read_billing_status(value);
}

nlohmann::ordered_json billing_status_json(const BillingStatus& status) {
  // The ordered type keeps keys as they are inserted; the plain json type would sort them by name
  // and lose the table's order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const MemberSpec& spec : kStatusMembers) {
    std::visit(
        [&](auto member) {
          const auto& field = status.*member;
          out[std::string(spec.name)] = field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
        },
        spec.member);
  }
  nlohmann::ordered_json charges = nlohmann::ordered_json::array();
  for (const nlohmann::json& charge : status.last5Charges) charges.push_back(nlohmann::ordered_json(charge));
  out[std::string(kChargesMember)] = std::move(charges);
  return out;
}

nlohmann::ordered_json checkout_session_json(const CheckoutSession& session) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["checkoutUrl"] = session.checkoutUrl;
  out["sessionId"] = session.sessionId ? nlohmann::ordered_json(*session.sessionId) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json beta_code_redemption_json(const BetaCodeRedemption& redemption) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = redemption.ok;
  out["code"] = redemption.code;
  out["redeemedAt"] = redemption.redeemedAt;
  out["expiresAt"] = redemption.expiresAt;
  out["capDailyCents"] = redemption.capDailyCents;
  out["capMonthlyCents"] = redemption.capMonthlyCents;
  return out;
}

nlohmann::ordered_json account_claim_json(const AccountClaim& claim) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["claimUrl"] = claim.claimUrl;
  out["claimToken"] = claim.claimToken;
  out["expiresAt"] = claim.expiresAt;
  out["tenantId"] = claim.tenantId;
  return out;
}

Result<BillingStatus> billing_status(const CredentialSource& credentials) {
  TenantCredential credential = TRY(load_credential_for_request(credentials));
  std::string origin = TRY(maker_service_origin());
  std::string text = TRY(billing_curl_json("GET", origin + std::string(kStatusPath), credential.bearer_token, std::nullopt));
  nlohmann::json value = TRY(parse_reply("parse status: ", text));
  // An error object would otherwise read as a record with every member absent: an account
  // that looks empty instead of a failure the page can show.
  if (auto error = service_error(value)) return fail(upstream_error(std::move(*error)));
  // The text is scanned as well as the value because a repeat can be seen only there. Failures
  // here and in the reading become upstream errors quoting the reply, where parse_billing_status
  // hands on the bare parse error.
  if (auto unique = refuse_repeated_members(text); !unique) return fail(status_parse_error(unique.error(), text));
  auto status = read_billing_status(value);
  if (!status) return fail(status_parse_error(status.error(), text));
  return std::move(*status);
}

Result<nlohmann::json> billing_set_recharge_threshold(std::uint32_t recharge_threshold_cents,
                                                      const CredentialSource& credentials) {
  // The unsigned argument is widened to 64 bits for both comparisons, so a huge value such as
  // 4294967295 stays positive and is refused by the upper bound.
  if (recharge_threshold_cents < kMinRechargeThresholdCents || recharge_threshold_cents > kMaxRechargeThresholdCents)
    return fail(invalid_error("rechargeThresholdCents must be between 500 and 5000"));
  TenantCredential credential = TRY(load_credential_for_request(credentials));
  std::string origin = TRY(maker_service_origin());
  nlohmann::json body = {{"rechargeThresholdCents", recharge_threshold_cents}};
  std::string text = TRY(billing_curl_json("PATCH", origin + std::string(kRechargeThresholdPath),
                                           credential.bearer_token, json::dump_compact(body)));
  // The service's reply is passed on as it came: apart from the "error" check, no member is
  // required or interpreted.
  return checked_reply("parse response: ", text);
}

Result<CheckoutSession> billing_create_checkout_session(std::string_view tier, const CredentialSource& credentials) {
  std::string trimmed(text::trim(tier));
  if (trimmed.empty()) return fail(invalid_error("tier required"));
  // The match is exact after trimming: " byo-key " is accepted and sent as "byo-key", while
  // "BYO-KEY" is refused before a credential is loaded.
  if (std::find(kCheckoutTiers.begin(), kCheckoutTiers.end(), trimmed) == kCheckoutTiers.end())
    return fail(invalid_error("unsupported tier: " + trimmed));
  TenantCredential credential = TRY(load_credential_for_request(credentials));
  std::string origin = TRY(maker_service_origin());
  nlohmann::json body = {{"tier", trimmed}};
  std::string text = TRY(billing_curl_json("POST", origin + std::string(kCheckoutSessionPath), credential.bearer_token,
                                           json::dump_compact(body)));
  nlohmann::json value = TRY(checked_reply("parse response: ", text));
  auto url = string_member(value, "checkoutUrl");
  // Only the link is required, as without it there is no page to go to; a missing or mistyped
  // sessionId is carried on as none.
  if (!url) return fail(upstream_error("missing checkoutUrl in response"));
  return CheckoutSession{std::move(*url), string_member(value, "sessionId")};
}

Result<BetaCodeRedemption> billing_redeem_beta_code(std::string_view code, const CredentialSource& credentials) {
  std::string normalised(text::trim(code));
  if (normalised.empty()) return fail(invalid_error("code required"));
  // Changes ASCII letters only, whatever the locale: " beta-1x " is sent as "BETA-1X", and other
  // bytes stay as typed.
  for (char& c : normalised)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  TenantCredential credential = TRY(load_credential_for_request(credentials));
  std::string origin = TRY(maker_service_origin());
  nlohmann::json body = {{"code", normalised}};
  std::string text = TRY(billing_curl_json("POST", origin + std::string(kRedeemBetaCodePath), credential.bearer_token,
                                           json::dump_compact(body)));
  // parse_reply rather than checked_reply, which would turn the service's reason into an upstream
  // error. Here the reason becomes the error's kind, with the whole reply, compacted, as its
  // message.
  nlohmann::json value = TRY(parse_reply("parse redeem response: ", text));
  // The service's reason word ("code_expired", ...) is what the page matches on.
  if (auto error = service_error(value)) return fail(error_of_kind(*error, json::dump_compact(value)));
  const nlohmann::json* ok = json::find_field(value, "ok");
  // Only a JSON true counts as success; 1, "true" or a missing member fails, with the reply
  // quoted.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return fail(upstream_error("missing ok flag in response: " + text));
  // The record's ok keeps its default of true, since any other reply has returned above.
  BetaCodeRedemption redemption;
  // The service's spelling of the code wins; without one, the trimmed and upper-cased code that
  // was sent stands in. The numbers that follow fall back to 0 instead of failing a redemption the
  // service has confirmed.
  redemption.code = string_member(value, "code").value_or(normalised);
  redemption.redeemedAt = whole_member_or_zero(value, "redeemedAt");
  redemption.expiresAt = whole_member_or_zero(value, "expiresAt");
  redemption.capDailyCents = whole_member_or_zero(value, "capDailyCents");
  redemption.capMonthlyCents = whole_member_or_zero(value, "capMonthlyCents");
  return redemption;
}

Result<AccountClaim> account_web_open(const CredentialSource& credentials, std::chrono::milliseconds opener_deadline) {
  TenantCredential credential = TRY(load_credential_for_request(credentials));
  std::string origin = TRY(maker_service_origin());
  std::string text =
      TRY(billing_curl_json("POST", origin + std::string(kClaimMintPath), credential.bearer_token, "{}"));
  nlohmann::json value = TRY(checked_reply("parse mint response: ", text));
  AccountClaim claim;
  auto url = string_member(value, "claimUrl");
  // Link and token are both demanded before the browser is started, so an incomplete reply opens
  // nothing.
  if (!url) return fail(upstream_error("missing claimUrl in mint response"));
  auto token = string_member(value, "claimToken");
  if (!token) return fail(upstream_error("missing claimToken in mint response"));
  claim.claimUrl = std::move(*url);
  claim.claimToken = std::move(*token);
  claim.expiresAt = whole_member_or_zero(value, "expiresAt");
  // A missing tenant is not a failure: the claim then carries an empty string.
  claim.tenantId = string_member(value, "tenantId").value_or("");
  // The caller waits here, by default for up to 10 seconds on top of curl's 20, so this does not
  // belong on a thread that must stay responsive. The claim is returned whether or not a page
  // opened.
  open_in_browser(claim.claimUrl, opener_deadline);
  return claim;
}

void register_billing_commands(commands::CommandRegistry& registry) {
  // Static because the registrations below keep pointers to these specs, which must outlive this
  // call.
  static const commands::RecordSpec kThresholdArgs{"SetRechargeThresholdArgs",
                                                   {{"rechargeThresholdCents", ArgType::u32}}};
  static const commands::RecordSpec kCheckoutArgs{"CreateCheckoutSessionArgs", {{"tier", ArgType::string}}};
  static const commands::RecordSpec kRedeemArgs{"RedeemBetaCodeArgs", {{"code", ArgType::string}}};

  registry.add({"billing_status", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return billing_status_json(TRY(billing_status()));
                }});
  registry.add({"billing_set_recharge_threshold",
                {{"args", ArgType::record, false, &kThresholdArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  // The handler does no checking of its own and depends on the arguments matching
                  // the u32 spec: get would narrow silently, turning 4294967796 into 500, a value
                  // the range check accepts.
                  auto cents = args["args"]["rechargeThresholdCents"].get<std::uint32_t>();
                  // The answer is the service's own reply; the other four commands answer with a
                  // record of fixed members built here.
                  return Answer(TRY(billing_set_recharge_threshold(cents)));
                }});
  registry.add({"billing_create_checkout_session",
                {{"args", ArgType::record, false, &kCheckoutArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return checkout_session_json(
                      TRY(billing_create_checkout_session(args["args"]["tier"].get<std::string>())));
                }});
  registry.add({"billing_redeem_beta_code",
                {{"args", ArgType::record, false, &kRedeemArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return beta_code_redemption_json(TRY(billing_redeem_beta_code(args["args"]["code"].get<std::string>())));
                }});
  registry.add({"account_web_open", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return account_claim_json(TRY(account_web_open()));
                }});
}

}  // namespace orrivel
