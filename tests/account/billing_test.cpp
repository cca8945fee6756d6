#include "bridge/billing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using testing::FakeAnswer;
using testing::FakeProgram;
using testing::ScopedEnv;

// Distinctive enough to be searched for: the request tests look for it in curl's arguments and
// environment, and the loopback test expects it after "Bearer " in the header that arrives.
const std::string kToken = "tok-SECRET-5a1f";
// The backslashes belong to the expected output. The raw string keeps them, so the JSON message
// holds plain quotes around platform_unsupported once it is parsed.
const std::string kAuthText =
    R"({"kind":"auth","message":"credential lookup failed: WizardError { kind: \"platform_unsupported\", message: \"wizard_load_credentials is unsupported on this platform\" }"})";

// The returned callable yields tenant t-1 and kToken on every call and cannot fail. It keeps the
// pointer, not the count, so the counter must outlive the callable; with null, loads are simply
// not counted.
CredentialSource test_credential(int* loads = nullptr) {
  return [loads] {
    if (loads) ++*loads;
    return std::expected<TenantCredential, WizardError>(TenantCredential{"t-1", kToken});
  };
}

std::string compact(const nlohmann::ordered_json& value) { return json::dump_compact(value); }

// The exact argument list expected after the program name; vectors compare in order, so moving an
// option in the command breaks the tests. "@/dev/fd/3" has curl read further headers from
// descriptor 3, which is how the bearer header stays off the command line. "--globoff" makes curl
// take brackets and braces in the URL literally.
std::vector<std::string> curl_args(const std::string& method, const std::string& url, bool body) {
  std::vector<std::string> args = {"-sS", "-X", method, "-H", "Content-Type: application/json", "--max-time", "20",
                                   "--globoff", "-H", "@/dev/fd/3"};
  // "@-" has curl read the body from standard input, so the tests compare it as stdin_bytes rather
  // than as an argument. A GET has no body and leaves both options out.
  if (body) {
    args.push_back("--data-binary");
    args.push_back("@-");
  }
  args.push_back(url);
  return args;
}

// ---- On this build ----

TEST(BillingOnThisBuild, EveryCommandAnswersTheAuthErrorAndRunsNothing) {
  testing::TempHome home;
  FakeProgram curl("curl");
  FakeProgram opener("xdg-open");
  // Each argument here is acceptable, so the credential is the first thing that can fail. 500 and
  // 5000 are the inclusive ends of the threshold range, the padded tier and code are trimmed, and
  // ["byo-key"] gives the fields by position instead of by name.
  const std::pair<std::string, std::string> cases[] = {
      {"billing_status", "{}"},
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":500}})"},
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":5000}})"},
      {"billing_create_checkout_session", R"({"args":{"tier":" managed-10 "}})"},
      {"billing_create_checkout_session", R"({"args":["byo-key"]})"},
      {"billing_redeem_beta_code", R"({"args":{"code":" beta-1 "}})"},
      {"account_web_open", "{}"},
  };
  for (const auto& [command, args] : cases) {
    auto r = testing::run_program({ORRIVEL_INVOKE_PATH, command, args});
    EXPECT_EQ(r.exit_code, 1) << command << " " << args;
    EXPECT_EQ(r.out, kAuthText + "\n") << command << " " << args;
  }
  // Counted over all the cases above: the credential failure has to end a command before it starts
  // curl or the browser opener.
  EXPECT_EQ(curl.call_count(), 0u);
  EXPECT_EQ(opener.call_count(), 0u);
}

TEST(BillingOnThisBuild, ArgumentChecksComeBeforeTheCredential) {
  testing::TempHome home;
  // Two kinds of refusal. "invalid" is a value of the right type that breaks a rule: 499 and 5001
  // lie one outside the range, and "Managed-10" shows that tiers are matched by case after
  // trimming. "invalid_args" is input that does not fit the argument type: -1, 600.5, and
  // 4294967296, which is one more than a u32 can hold.
  struct Case {
    std::string command;
    std::string args;
    std::string kind;
    std::string message;  // for invalid_args: a part of it
  } cases[] = {
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":499}})", "invalid",
       "rechargeThresholdCents must be between 500 and 5000"},
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":5001}})", "invalid",
       "rechargeThresholdCents must be between 500 and 5000"},
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":-1}})", "invalid_args", "u32"},
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":4294967296}})", "invalid_args", "u32"},
      {"billing_set_recharge_threshold", R"({"args":{"rechargeThresholdCents":600.5}})", "invalid_args", "u32"},
      {"billing_set_recharge_threshold", R"({"args":{}})", "invalid_args", "missing field `rechargeThresholdCents`"},
      {"billing_create_checkout_session", R"({"args":{"tier":" \t "}})", "invalid", "tier required"},
      {"billing_create_checkout_session", R"({"args":{"tier":" Managed-10 "}})", "invalid", "unsupported tier: Managed-10"},
      {"billing_create_checkout_session", "{}", "invalid_args", "args"},
      {"billing_redeem_beta_code", R"({"args":{"code":"   "}})", "invalid", "code required"},
      {"billing_redeem_beta_code", R"({"args":{"code":null}})", "invalid_args", "code"},
  };
  for (const Case& c : cases) {
    auto r = testing::run_program({ORRIVEL_INVOKE_PATH, c.command, c.args});
    EXPECT_EQ(r.exit_code, 1) << c.args;
    // An answer that is not JSON makes parse throw, which fails the test at this case and skips
    // the rest of the table.
    auto answer = nlohmann::json::parse(r.out);
    EXPECT_EQ(answer["kind"], c.kind) << c.args << " " << r.out;
    // The unbraced if/else is sound because the gtest macros expand to complete statements and do
    // not capture the else. Wording of "invalid" is fixed in full; for "invalid_args" only a
    // telling fragment is.
    if (c.kind == "invalid") EXPECT_EQ(answer["message"], c.message) << c.args;
    else EXPECT_NE(answer["message"].get<std::string>().find(c.message), std::string::npos) << r.out;
  }

  // In-process, the store is not asked at all.
  int loads = 0;
  // The shared counter would rise if a command loaded the credential before checking its argument.
  // "byo-keys" is an accepted tier plus one letter, so matching by prefix would not be enough.
  EXPECT_FALSE(billing_set_recharge_threshold(499, test_credential(&loads)));
  EXPECT_FALSE(billing_create_checkout_session("byo-keys", test_credential(&loads)));
  EXPECT_FALSE(billing_redeem_beta_code("\u3000", test_credential(&loads)));  // ideographic space trims away
  EXPECT_EQ(loads, 0);
}

// ---- The service origin setting ----

TEST(ServiceOrigin, SettingIsAnHttpsOriginOrTheBuiltIn) {
  {
    ScopedEnv unset(std::string(kServiceOriginVariable), std::nullopt);
    // value_or turns a refusal into a visible mismatch with "?" instead of an access to a value
    // that is not there.
    EXPECT_EQ(maker_service_origin().value_or("?"), kDefaultServiceOrigin);
  }
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string(kDefaultServiceOrigin)},
      {"https://billing.test", "https://billing.test"},
      {"https://127.0.0.1:8443//", "https://127.0.0.1:8443"},
      {"http://billing.test", std::nullopt},  // the bearer token would travel in the clear
      {"https://", std::nullopt},
      {"https://billing.test/ x", std::nullopt},
      {"billing.test", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv set(std::string(kServiceOriginVariable), value);
    auto origin = maker_service_origin();
    if (expected) {
      EXPECT_EQ(origin.value_or("?"), *expected) << value;
    } else {
      // ASSERT, because the next line reads error(), which is undefined on an expected that holds
      // a value.
      ASSERT_FALSE(origin) << value;
      EXPECT_EQ(origin.error().kind, "invalid");
    }
  }
}

// ---- The billing record ----

TEST(BillingStatusRecord, ReadsAndWritesAllSeventeenMembersInOrder) {
  // Members in reverse order, an unknown member given twice, a nested duplicate (last wins).
  const std::string text = R"({"zzz":1,"zzz":2,
    "last5Charges":[{"occurredAt":3,"kind":"usage","amountCents":12,"amountCents":13},"free text",7],
    "betaRevokedAt":null,"betaExpiresAt":-9223372036854775808,"betaRedeemedAt":9223372036854775807,
    "betaCode":"B1","comp":false,"subscriptionStatus":"active","subscriptionId":null,"stripeCustomerId":"cus_1",
    "byoConfigured":false,"hasPaymentMethod":true,"maxRechargeThresholdCents":5000,"minRechargeThresholdCents":500,
    "rechargeThresholdCents":1000,"unbilledCents":-5,"tier":"any plan","tenantId":"t-1"} )";
  // The two beta times are the largest and smallest signed 64-bit values and must survive
  // unrounded. Repeating the unknown "zzz" is tolerated, while a repeated known member is refused,
  // as the next test shows. The space after the closing brace is allowed too.
  auto status = parse_billing_status(text);
  ASSERT_TRUE(status) << status.error().message;
  // The top level comes out in the record's fixed order whatever order came in. The charges are
  // kept as free JSON: text and numbers pass through, and the object has its keys sorted, with
  // amountCents 13 because the later of 12 and 13 wins.
  EXPECT_EQ(compact(billing_status_json(*status)),
            R"({"tenantId":"t-1","tier":"any plan","unbilledCents":-5,"rechargeThresholdCents":1000,)"
            R"("minRechargeThresholdCents":500,"maxRechargeThresholdCents":5000,"hasPaymentMethod":true,)"
            R"("byoConfigured":false,"stripeCustomerId":"cus_1","subscriptionId":null,"subscriptionStatus":"active",)"
            R"("comp":false,"betaCode":"B1","betaRedeemedAt":9223372036854775807,)"
            R"("betaExpiresAt":-9223372036854775808,"betaRevokedAt":null,)"
            R"("last5Charges":[{"amountCents":13,"kind":"usage","occurredAt":3},"free text",7]})");

  // Every member may be absent. Missing scalars are written as null rather than left out, but a
  // missing charge list becomes an empty one.
  auto empty = parse_billing_status("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(compact(billing_status_json(*empty)),
            R"({"tenantId":null,"tier":null,"unbilledCents":null,"rechargeThresholdCents":null,)"
            R"("minRechargeThresholdCents":null,"maxRechargeThresholdCents":null,"hasPaymentMethod":null,)"
            R"("byoConfigured":null,"stripeCustomerId":null,"subscriptionId":null,"subscriptionStatus":null,)"
            R"("comp":null,"betaCode":null,"betaRedeemedAt":null,"betaExpiresAt":null,"betaRevokedAt":null,)"
            R"("last5Charges":[]})");
}

TEST(BillingStatusRecord, RefusesWhatTheReadingRulesRefuse) {
  // The second string is only the note printed on failure. Integer members go by the written form,
  // so 2.0 and 1e3 are refused although their values are whole, and 9223372036854775808 is one
  // past the i64 maximum. A null list is refused even though an absent list is fine.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"unbilledCents":1.5})", "unbilledCents fraction"},
      {R"({"unbilledCents":2.0})", "a whole float is still a float"},
      {R"({"unbilledCents":1e3})", "exponent form"},
      {R"({"betaExpiresAt":9223372036854775808})", "beyond i64"},
      {R"({"betaExpiresAt":-9223372036854775809})", "below i64"},
      {R"({"tier":"a","tier":"b"})", "duplicate member"},
      {R"({"last5Charges":[],"last5Charges":[]})", "duplicate list"},
      {R"({"last5Charges":null})", "null list"},
      {R"({"last5Charges":{}})", "list as an object"},
      {R"({"tier":5})", "text as a number"},
      {R"({"comp":"yes"})", "flag as text"},
      {R"([])", "not an object"},
      {R"({} x)", "trailing text"},
      {R"(<html>oops</html>)", "not JSON"},
  };
  for (const auto& [text, why] : cases) {
    auto status = parse_billing_status(text);
    EXPECT_FALSE(status) << why;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one. The kind
    // is "parse" at this level; billing_status reports the same failures as "upstream".
    if (!status) {
      EXPECT_EQ(status.error().kind, "parse") << why;
    }
  }
}

// ---- Requests, through a fake curl ----

struct FakeService {
  testing::TempHome home;
  // This origin is only ever seen as the start of the URL handed to the fake curl, so the host
  // need not exist.
  ScopedEnv origin{std::string(kServiceOriginVariable), "https://billing.test"};
};

TEST(BillingRequests, ArgvAndBodiesWithoutTheToken) {
  FakeService service;
  FakeProgram curl("curl");
  FakeProgram opener("xdg-open");
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string reply;
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {"status", [] { return billing_status(test_credential()).has_value(); }, "{}",
       curl_args("GET", "https://billing.test/api/orrivel/billing/status", false), ""},
      {"recharge", [] { return billing_set_recharge_threshold(500, test_credential()).has_value(); }, "{}",
       curl_args("PATCH", "https://billing.test/api/orrivel/billing/recharge-threshold", true),
       R"({"rechargeThresholdCents":500})"},
      {"checkout", [] { return billing_create_checkout_session("\t managed-10 ", test_credential()).has_value(); },
       R"({"checkoutUrl":"u"})", curl_args("POST", "https://billing.test/api/orrivel/billing/checkout-session", true),
       R"({"tier":"managed-10"})"},
      {"redeem", [] { return billing_redeem_beta_code(" beta-\u00e4x1 ", test_credential()).has_value(); },
       R"({"ok":true})", curl_args("POST", "https://billing.test/api/orrivel/billing/redeem-beta-code", true),
       "{\"code\":\"BETA-\u00e4X1\"}"},
      {"mint", [] { return account_web_open(test_credential()).has_value(); },
       R"({"claimUrl":"https://acct.test/c","claimToken":"ct"})",
       curl_args("POST", "https://billing.test/api/orrivel/auth/claim/mint", true), "{}"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Answers are set by call number because one fake serves all the cases. That works only while
    // each command runs curl exactly once, which the count of i + 1 confirms before calls()[i] is
    // read.
    curl.answer_call(i, FakeAnswer{.stdout_text = c.reply});
    EXPECT_TRUE(c.call()) << c.name;
    ASSERT_EQ(curl.call_count(), i + 1) << c.name;
    testing::FakeCall call = curl.calls()[i];
    EXPECT_EQ(call.args, c.args) << c.name;
    EXPECT_EQ(call.stdin_bytes, c.body) << c.name;
    // Command lines can be read by other processes on the machine, so neither the token nor the
    // header word may appear there. The environment is searched below, and standard input is
    // already covered by the exact body comparison.
    for (const std::string& arg : call.args) {
      EXPECT_EQ(arg.find(kToken), std::string::npos) << c.name;
      EXPECT_EQ(arg.find("Bearer"), std::string::npos) << c.name;
    }
    for (const auto& [name, value] : call.env) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
  }
}

TEST(BillingRequests, CurlFailuresAreNetworkErrors) {
  FakeService service;
  {
    // An exit code is shown as Some(7), and curl's error text follows without its final newline.
    FakeProgram curl("curl", FakeAnswer{.stderr_text = "curl: (7) Failed to connect\n", .exit_code = 7});
    EXPECT_EQ(billing_status(test_credential()).error(),
              network_error("curl exit Some(7): curl: (7) Failed to connect"));
    // A process ended by a signal has no exit code, hence None. " gone " shows that the error text
    // is trimmed at both ends.
    curl.answer(FakeAnswer{.stderr_text = " gone ", .kill_signal = 9});
    EXPECT_EQ(billing_redeem_beta_code("x", test_credential()).error(), network_error("curl exit None: gone"));
  }
  // Replaces the whole search path with a directory that offers no curl, so starting the program
  // fails. The "curl spawn: " prefix tells this apart from a curl that ran and failed; the rest of
  // the message is left open.
  ScopedEnv no_path("PATH", (service.home.path() / "empty-bin").string());
  for (auto error : {billing_status(test_credential()).error(), account_web_open(test_credential()).error()}) {
    EXPECT_EQ(error.kind, "network");
    EXPECT_TRUE(error.message.starts_with("curl spawn: ")) << error.message;
  }
}

TEST(BillingReplies, OnlyTheBodyDecides) {
  FakeService service;
  FakeProgram curl("curl");
  FakeProgram opener("xdg-open");
  // Sets the answer for the calls that follow until the next reply, with curl itself succeeding.
  // What differs between the cases below is therefore the body alone.
  auto reply = [&](const std::string& text) { curl.answer(FakeAnswer{.stdout_text = text}); };
  const std::string html = "<html><body>502 Bad Gateway</body></html>\n";

  // Status: an error object is the service's error, not an empty account.
  reply(R"({"error":"unauthorized"})");
  EXPECT_EQ(billing_status(test_credential()).error(), upstream_error("unauthorized"));
  reply(R"({"error":42})");
  // Only a string under "error" is the service's error. With a number it is just an unknown
  // member, and the object reads as a status with nothing filled in.
  EXPECT_TRUE(billing_status(test_credential()));
  reply(html);
  {
    auto error = billing_status(test_credential()).error();
    EXPECT_EQ(error.kind, "upstream");
    EXPECT_TRUE(error.message.starts_with("parse status: expected value")) << error.message;
    // The raw reply is repeated in full at the end of the message, here including the newline that
    // closes the HTML.
    EXPECT_TRUE(error.message.ends_with("; raw=" + html)) << error.message;
  }
  // All three are well-formed JSON that breaks the record's own rules: a fraction, a null list and
  // a repeated known member.
  for (std::string bad : {R"({"unbilledCents":1.5})", R"({"last5Charges":null})", R"({"tier":"a","tier":"a"})"}) {
    reply(bad);
    auto error = billing_status(test_credential()).error();
    EXPECT_EQ(error.kind, "upstream") << bad;
    EXPECT_TRUE(error.message.starts_with("parse status: ")) << error.message;
    EXPECT_TRUE(error.message.ends_with("; raw=" + bad)) << error.message;
  }

  // Recharge: anything that is not a string "error" comes back unchanged.
  for (std::string passed : {R"({"error":5,"b":1,"a":[]})", R"([1,"two"])", R"("text")"}) {
    // Arrays and bare strings must pass as well, so the search for "error" has to cope with
    // replies that are not objects.
    reply(passed);
    auto value = billing_set_recharge_threshold(1000, test_credential());
    ASSERT_TRUE(value) << passed;
    EXPECT_EQ(*value, nlohmann::json::parse(passed));
  }
  reply(R"({"error":"threshold_locked","detail":1})");
  EXPECT_EQ(billing_set_recharge_threshold(1000, test_credential()).error(), upstream_error("threshold_locked"));
  reply(html);
  EXPECT_TRUE(billing_set_recharge_threshold(1000, test_credential()).error().message.starts_with("parse response: "));

  // Checkout.
  reply(R"({"checkoutUrl":"https://pay.test/c"})");
  {
    auto session = billing_create_checkout_session("byo-key", test_credential());
    ASSERT_TRUE(session);
    // A missing sessionId is accepted and written as null.
    EXPECT_EQ(compact(checkout_session_json(*session)), R"({"checkoutUrl":"https://pay.test/c","sessionId":null})");
  }
  reply(R"({"sessionId":"cs_1","checkoutUrl":"https://pay.test/c"})");
  EXPECT_EQ(billing_create_checkout_session("byo-key", test_credential()).value().sessionId, "cs_1");
  // The error wins even though a usable checkoutUrl stands beside it.
  reply(R"({"error":"no_customer","checkoutUrl":"https://pay.test/c"})");
  EXPECT_EQ(billing_create_checkout_session("byo-key", test_credential()).error(), upstream_error("no_customer"));
  // A checkoutUrl of the wrong type and a reply that is no object get the same message as an
  // absent one.
  for (std::string bad : {R"({"checkoutUrl":5})", R"(["https://pay.test/c"])"}) {
    reply(bad);
    EXPECT_EQ(billing_create_checkout_session("byo-key", test_credential()).error(),
              upstream_error("missing checkoutUrl in response"));
  }

  // Redeem: the service's reason word becomes the kind.
  reply(R"({"message":"expired","error":"code_expired"})");
  // Unlike the other commands, which report kind "upstream" with the word as message, redeem keeps
  // the whole reply as the message. It is written anew with sorted keys, so "error" comes before
  // "message" although it arrived second.
  EXPECT_EQ(billing_redeem_beta_code("b", test_credential()).error(),
            error_of_kind("code_expired", R"({"error":"code_expired","message":"expired"})"));
  // Only the boolean true counts as success; the text "true" does not.
  for (std::string bad : {R"({"ok":false})", R"({"ok":"true"})", R"({})", R"([true])"}) {
    reply(bad);
    EXPECT_EQ(billing_redeem_beta_code("b", test_credential()).error(),
              upstream_error("missing ok flag in response: " + bad));
  }
  reply(html);
  EXPECT_TRUE(billing_redeem_beta_code("b", test_credential()).error().message.starts_with("parse redeem response: "));
  reply(R"({"ok":true})");
  // When the service names no code, the one sent is reported, trimmed and upper-cased: " beta-7 "
  // becomes "BETA-7". Missing numbers become 0.
  EXPECT_EQ(compact(beta_code_redemption_json(billing_redeem_beta_code(" beta-7 ", test_credential()).value())),
            R"({"ok":true,"code":"BETA-7","redeemedAt":0,"expiresAt":0,"capDailyCents":0,"capMonthlyCents":0})");
  reply(R"({"ok":true,"code":"SVC","redeemedAt":1.5,"expiresAt":7,"capDailyCents":9223372036854775808,"capMonthlyCents":-3})");
  // The service's own code takes precedence over the one sent. Numbers are read leniently here,
  // unlike in the status record: 1.5 and 9223372036854775808 fit no signed 64-bit integer and
  // become 0, while -3 is kept.
  EXPECT_EQ(compact(beta_code_redemption_json(billing_redeem_beta_code("b", test_credential()).value())),
            R"({"ok":true,"code":"SVC","redeemedAt":0,"expiresAt":7,"capDailyCents":0,"capMonthlyCents":-3})");
}

TEST(AccountWebOpen, ClaimRulesAndWhatReachesTheBrowser) {
  FakeService service;
  FakeProgram curl("curl");
  FakeProgram opener("xdg-open");
  auto reply = [&](const std::string& text) { curl.answer(FakeAnswer{.stdout_text = text}); };

  // The first row has both claim members, yet the error decides. An array reply is reported as a
  // missing claimUrl, the same as an object without one.
  struct Refused {
    std::string reply;
    std::string message;
  } refused[] = {
      {R"({"error":"tenant_suspended","claimUrl":"https://acct.test/c","claimToken":"ct"})", "tenant_suspended"},
      {R"({"claimUrl":"https://acct.test/c"})", "missing claimToken in mint response"},
      {R"({"claimToken":"ct"})", "missing claimUrl in mint response"},
      {R"(["https://acct.test/c"])", "missing claimUrl in mint response"},
  };
  for (const Refused& r : refused) {
    reply(r.reply);
    EXPECT_EQ(account_web_open(test_credential()).error(), upstream_error(r.message)) << r.reply;
  }
  reply("Service Unavailable");
  EXPECT_TRUE(account_web_open(test_credential()).error().message.starts_with("parse mint response: "));
  // None of the refused replies may reach the browser; the count also gives the next part a known
  // start of zero.
  EXPECT_EQ(opener.call_count(), 0u);

  // Holds a space, quotes, a pipe, backticks and a command substitution. A shell would split or
  // expand it, so its arrival as one unchanged argument shows that the opener is started directly.
  const std::string url = "https://acct.test/claim?t=a b;$(touch pwned)&x='\"|`id`";
  reply(nlohmann::json{{"claimUrl", url}, {"claimToken", "ct"}, {"expiresAt", 1.5}}.dump());
  auto claim = account_web_open(test_credential());
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(json::dump_compact(account_claim_json(*claim)),
            nlohmann::ordered_json({{"claimUrl", url}, {"claimToken", "ct"}, {"expiresAt", 0}, {"tenantId", ""}}).dump());
  ASSERT_EQ(opener.call_count(), 1u);
  EXPECT_EQ(opener.calls()[0].args, std::vector<std::string>{url});

  reply(R"({"claimUrl":"u","claimToken":"ct","expiresAt":-17,"tenantId":"t-1"})");
  EXPECT_EQ(compact(account_claim_json(account_web_open(test_credential()).value())),
            R"({"claimUrl":"u","claimToken":"ct","expiresAt":-17,"tenantId":"t-1"})");
}

TEST(AccountWebOpen, ABrowserThatDoesNotOpenIsOnlyNoted) {
  FakeService service;
  FakeProgram curl("curl", FakeAnswer{.stdout_text = R"({"claimUrl":"u","claimToken":"ct"})"});
  {
    // The claim has already been minted when the opener runs, so its failure costs one line on
    // standard error and the command still returns the claim.
    FakeProgram opener("xdg-open", FakeAnswer{.exit_code = 3});
    ::testing::internal::CaptureStderr();
    auto claim = account_web_open(test_credential());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(claim);
    EXPECT_EQ(err, "[account_web_open] failed to open browser: xdg-open exited with status exit status: 3\n");
    // Death by signal is worded differently from a nonzero exit, with the signal's number and
    // name.
    opener.answer(FakeAnswer{.kill_signal = 15});
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(account_web_open(test_credential()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[account_web_open] failed to open browser: xdg-open exited with status signal: 15 (SIGTERM)\n");
  }
  {
    // An opener that keeps the browser in the foreground: the command answers at the deadline
    // and leaves it running.
    FakeProgram opener("xdg-open", FakeAnswer{.sleep_before_output = std::chrono::seconds(60)});
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    // The second argument is how long to wait for the opener, 300 ms against a fake that sleeps
    // for 60 s. The 5 s limit below leaves room for a slow machine and still proves that the sleep
    // was not waited out.
    auto claim = account_web_open(test_credential(), std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - t0;
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(claim);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(err, "[account_web_open] failed to open browser: xdg-open still running after 300 ms; no longer "
                   "waiting for it\n");
    ASSERT_EQ(opener.call_count(), 1u);
    // Signal 0 delivers nothing and only asks whether the process exists. The two kills afterwards
    // end the sleeper so that it does not outlive the test: first its process group, if it leads
    // one, then the process itself.
    const int pid = opener.calls()[0].pid;
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener must not be ended";
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Only the fake curl on the search path: no xdg-open at all.
  ScopedEnv path("PATH", curl.bin_dir().string());
  ::testing::internal::CaptureStderr();
  // curl is still found, so the claim succeeds and only the start of the opener fails.
  auto claim = account_web_open(test_credential());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(claim);
  EXPECT_EQ(err, "[account_web_open] failed to open browser: xdg-open failed: No such file or directory\n");
}

// ---- The real curl against a loopback HTTPS service ----

TEST(BillingLoopback, RequestsReachTheServiceWithTheBearerHeader) {
  testing::TempHome home;
  // The server holds a pointer to the CA, and its handler refers to status_reply, so both are
  // declared first and are destroyed after it.
  testing::TestCa ca;
  const std::string status_reply =
      R"({"tenantId":"t-1","tier":"managed-10","unbilledCents":42,"hasPaymentMethod":true,"last5Charges":[{"kind":"usage","amountCents":42,"occurredAt":1}],"extra":"ignored"})";
  testing::LoopbackServer server({.handler = [&](const testing::HttpRequest& request) {
                                    testing::HttpResponse response;
                                    if (request.target == "/api/orrivel/billing/status") response.body = status_reply;
                                    else if (request.target == "/api/orrivel/billing/recharge-threshold") {
                                      // A 500 with a good body still counts as success, just as
                                      // the 409 below fails because of its "error" member.
                                      response.status = 500;  // the status is never read
                                      response.body = R"({"rechargeThresholdCents":750,"ok":true})";
                                    } else if (request.target == "/api/orrivel/billing/checkout-session")
                                      response.body = R"({"checkoutUrl":"https://pay.test/c","sessionId":"cs_1"})";
                                    else if (request.target == "/api/orrivel/billing/redeem-beta-code") {
                                      response.status = 409;
                                      response.body = R"({"error":"code_already_used"})";
                                    } else if (request.target == "/api/orrivel/auth/claim/mint")
                                      response.body = R"({"claimUrl":"https://acct.test/c?x=1","claimToken":"ct","expiresAt":1700000000,"tenantId":"t-1"})";
                                    else response.status = 404;
                                    return response;
                                  },
                                  .tls = &ca});
  // Has the real curl accept the test CA's certificate. The proxy variables are cleared next so
  // that a proxy set on the machine cannot take the requests away from loopback.
  ScopedEnv bundle("CURL_CA_BUNDLE", ca.cert_file().string());
  ScopedEnv proxy1("https_proxy", std::nullopt), proxy2("HTTPS_PROXY", std::nullopt), proxy3("ALL_PROXY", std::nullopt),
      proxy4("all_proxy", std::nullopt);
  // The slash at the end is trimmed from the origin; otherwise the targets would start with two
  // slashes and miss the handler's exact comparisons.
  ScopedEnv origin(std::string(kServiceOriginVariable), server.url("/"));
  FakeProgram opener("xdg-open");

  auto status = billing_status(test_credential());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(compact(billing_status_json(*status)),
            R"({"tenantId":"t-1","tier":"managed-10","unbilledCents":42,"rechargeThresholdCents":null,)"
            R"("minRechargeThresholdCents":null,"maxRechargeThresholdCents":null,"hasPaymentMethod":true,)"
            R"("byoConfigured":null,"stripeCustomerId":null,"subscriptionId":null,"subscriptionStatus":null,)"
            R"("comp":null,"betaCode":null,"betaRedeemedAt":null,"betaExpiresAt":null,"betaRevokedAt":null,)"
            R"("last5Charges":[{"amountCents":42,"kind":"usage","occurredAt":1}]})");
  EXPECT_EQ(billing_set_recharge_threshold(750, test_credential()).value(),
            nlohmann::json::parse(R"({"ok":true,"rechargeThresholdCents":750})"));
  EXPECT_EQ(compact(checkout_session_json(billing_create_checkout_session("managed-10", test_credential()).value())),
            R"({"checkoutUrl":"https://pay.test/c","sessionId":"cs_1"})");
  EXPECT_EQ(billing_redeem_beta_code("beta-x", test_credential()).error(),
            error_of_kind("code_already_used", R"({"error":"code_already_used"})"));
  auto claim = account_web_open(test_credential());
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(claim->expiresAt, 1700000000);
  EXPECT_EQ(opener.calls().at(0).args, std::vector<std::string>{"https://acct.test/c?x=1"});

  const std::vector<testing::HttpRequest> requests = server.requests();
  // One request per command, in call order. The count must hold before the loop, which uses the
  // same index for the five expected rows.
  ASSERT_EQ(requests.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {"GET", ""},
      {"PATCH", R"({"rechargeThresholdCents":750})"},
      {"POST", R"({"tier":"managed-10"})"},
      {"POST", R"({"code":"BETA-X"})"},
      {"POST", "{}"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].first) << requests[i].target;
    EXPECT_EQ(requests[i].body, expected[i].second) << requests[i].target;
    // The other half of the argument check: the token that is absent from curl's command line does
    // arrive as a header, on the GET as well.
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + kToken) << requests[i].target;
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json") << requests[i].target;
  }
}

}  // namespace
}  // namespace orrivel
