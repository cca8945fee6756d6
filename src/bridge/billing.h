// The maker's account service: the one request operation that reaches it through the `curl`
// program, the billing record, the four billing commands and the account web page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/wizard.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

// The setting that names the maker's web service: scheme and host (and port), no path. Unset or
// empty gives the built-in origin. Anything but an https:// origin is refused, since the account
// requests carry the bearer token.
inline constexpr std::string_view kServiceOriginVariable = "ORRIVEL_SERVICE_ORIGIN";
inline constexpr std::string_view kDefaultServiceOrigin = "https://orrivel.studio";

// The origin without a trailing "/"; {invalid, ...} when the setting is not an https:// origin.
Result<std::string> maker_service_origin();

// Runs curl with the JSON content type, a 20-second limit, the URL taken literally (--globoff),
// the bearer header when a token is given (through a private descriptor, never the argument list)
// and the body on standard input when one is given. The reply body, whatever the HTTP status;
// {network, ...} when curl cannot run or fails.
Result<std::string> billing_curl_json(std::string_view method, std::string_view url,
                                      std::optional<std::string_view> bearer_token,
                                      std::optional<std::string_view> body);

// The account's billing record as the service sends it; absent and null members are none.
struct BillingStatus {
  std::optional<std::string> tenantId;
  std::optional<std::string> tier;
  std::optional<std::int64_t> unbilledCents;
  std::optional<std::int64_t> rechargeThresholdCents;
  std::optional<std::int64_t> minRechargeThresholdCents;
  std::optional<std::int64_t> maxRechargeThresholdCents;
  std::optional<bool> hasPaymentMethod;
  std::optional<bool> byoConfigured;
  std::optional<std::string> stripeCustomerId;
  std::optional<std::string> subscriptionId;
  std::optional<std::string> subscriptionStatus;
  std::optional<bool> comp;
  std::optional<std::string> betaCode;
  std::optional<std::int64_t> betaRedeemedAt;
  std::optional<std::int64_t> betaExpiresAt;
  std::optional<std::int64_t> betaRevokedAt;
  std::vector<nlohmann::json> last5Charges;  // each kept as sent; empty when missing
};

// The reading rules alone: one JSON object, unknown members ignored, a member given twice, a
// mistyped member, a fraction or an integer beyond i64, or a null last5Charges fails (kind
// "parse"). No "error" member check: callers of the status path decide about that.
Result<BillingStatus> parse_billing_status(std::string_view text);
// The same for a value parsed already (a repeated member can no longer be seen there).
Result<BillingStatus> read_billing_status(const nlohmann::json& value);
// All seventeen members in order, absent ones as null.
nlohmann::ordered_json billing_status_json(const BillingStatus& status);

struct CheckoutSession {
  std::string checkoutUrl;
  std::optional<std::string> sessionId;
};
nlohmann::ordered_json checkout_session_json(const CheckoutSession& session);

struct BetaCodeRedemption {
  bool ok = true;
  std::string code;
  std::int64_t redeemedAt = 0;
  std::int64_t expiresAt = 0;
  std::int64_t capDailyCents = 0;
  std::int64_t capMonthlyCents = 0;
};
nlohmann::ordered_json beta_code_redemption_json(const BetaCodeRedemption& redemption);

struct AccountClaim {
  std::string claimUrl;
  std::string claimToken;
  std::int64_t expiresAt = 0;
  std::string tenantId;
};
nlohmann::ordered_json account_claim_json(const AccountClaim& claim);

// The command bodies. Argument checks come before the credential is loaded from `credentials`
// (an empty source means load_tenant_credential); a failed load is {auth, "credential lookup
// failed: " + the debug form of the store's error}.
Result<BillingStatus> billing_status(const CredentialSource& credentials = {});
Result<nlohmann::json> billing_set_recharge_threshold(std::uint32_t recharge_threshold_cents,
                                                      const CredentialSource& credentials = {});
Result<CheckoutSession> billing_create_checkout_session(std::string_view tier,
                                                        const CredentialSource& credentials = {});
Result<BetaCodeRedemption> billing_redeem_beta_code(std::string_view code,
                                                    const CredentialSource& credentials = {});
// Mints a claim link and opens it with xdg-open; a browser that does not open is only noted on
// standard error. An xdg-open still running at `opener_deadline` is left running and noted.
inline constexpr std::chrono::milliseconds kBrowserOpenerDeadline{10000};
Result<AccountClaim> account_web_open(const CredentialSource& credentials = {},
                                      std::chrono::milliseconds opener_deadline = kBrowserOpenerDeadline);

// billing_status, billing_set_recharge_threshold, billing_create_checkout_session,
// billing_redeem_beta_code, account_web_open.
void register_billing_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
