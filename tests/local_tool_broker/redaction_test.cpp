// Redaction of shown tool arguments: the historical needles, the spellings they missed, and the
// shapes that must survive unchanged.
#include <gtest/gtest.h>

#include <string>

#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/redaction.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// Checks which parts of a tool's arguments are replaced by a fixed marker before they are shown. A
// table of key spellings settles which names count as secret, a nested document shows that
// matching values are replaced whole while the rest is copied, and a last case covers a text
// member that is secret for one tool only. The input is taken as a value to copy from and must
// come out unchanged.
TEST(RedactionTest, MarkerIsTheFixedText) {
  EXPECT_EQ(kRedactionMarker.size(), 39u);
  EXPECT_EQ(kRedactionMarker, "[redacted \xE2\x80\x94 bound by invocation hash]");
}

TEST(RedactionTest, KeysNamingSecretsAreMatchedByAsciiLowerCasedSubstring) {
  struct Case {
    const char* key;
    bool redacted;
  };
  // Most needles match anywhere in the key, so "passwordHint" is caught. "pass" must not work that
  // way: "PASS" matches but "passage" and "compass" do not. "api" and "key" match only in
  // combination, as in "x_api_key".
  const Case cases[] = {
      {"password", true},      {"Authorization", true},  {"accessToken", true},   {"tokens", true},
      {"passwordHint", true},  {"CLIENT_SECRET", true},  {"apikey", true},        {"x_api_key", true},
      {"bearerToken", true},
      // Spellings the historical list missed.
      {"api-key", true},       {"X-Api-Key", true},      {"pass", true},          {"PASS", true},
      {"db_passwd", true},     {"Passphrase", true},     {"cookie", true},        {"Set-Cookie", true},
      {"credentials", true},   {"private_key", true},    {"privateKey", true},    {"private-key", true},
      // Not secrets.
      {"passage", false},      {"path", false},          {"text", false},         {"api", false},
      {"key", false},          {"compass", false},       {"tok", false},          {"",  false},
      // Only ASCII letters are lower-cased: a non-ASCII capital does not turn into a match.
      {"\xC5\xA4OKEN", false}, {"\xC3\x80password", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json in = {{c.key, "value"}};
    json out = redact_sensitive_json(in);
    ASSERT_TRUE(out.contains(c.key));  // the key stays, case included
    // Compares in both directions, so a key that should pass through fails the test if its value
    // is replaced.
    EXPECT_EQ(out[c.key] == json(std::string(kRedactionMarker)), c.redacted);
  }
}

TEST(RedactionTest, ReplacesWholeValuesAndCopiesEverythingElse) {
  // Values of different types sit under secret keys, an object, a null and a number, because the
  // type must not matter. The list also holds "secret" and "token" as plain strings, which must
  // survive: keys are matched, not values.
  const json in = json::parse(R"({
    "accessToken": {"nested": [1, 2], "keep": "x"},
    "secret": null,
    "password": 12,
    "list": [{"secret": "s", "n": 1.50}, "secret", ["token"]],
    "empty": {},
    "count": 3,
    "ratio": 0.1,
    "nested": {"deeper": {"Authorization": "Bearer abc", "plain": true}}
  })");
  const std::string m(kRedactionMarker);
  const json expected = {
      {"accessToken", m},
      {"secret", m},
      {"password", m},
      {"list", json::array({{{"secret", m}, {"n", 1.50}}, "secret", json::array({"token"})})},
      {"empty", json::object()},
      {"count", 3},
      {"ratio", 0.1},
      {"nested", {{"deeper", {{"Authorization", m}, {"plain", true}}}}},
  };
  const json copy = in;
  EXPECT_EQ(redact_sensitive_json(in), expected);
  EXPECT_EQ(in, copy);  // the input is not changed
  // Numbers keep their form.
  EXPECT_EQ(orrivel::json::dump_compact(redact_sensitive_json(orrivel::json::parse_strict(R"({"a":[1.0,-0,10]})").value())), R"({"a":[1.0,-0.0,10]})");
  // A top-level text is never replaced.
  EXPECT_EQ(redact_sensitive_json(json("password=hunter2")), json("password=hunter2"));
  // The entry form handles one key and value without an enclosing object. The key keeps its
  // capital even though matching ignores case.
  auto [key, value] = redact_json_entry("Token", json::array({1}));
  EXPECT_EQ(key, "Token");
  EXPECT_EQ(value, json(m));
}

TEST(RedactionTest, TheTextOfASensitiveFillIsRedactedForThatToolOnly) {
  // "text" is not a secret name by itself, as the table above shows, so only the tool name can
  // cause its redaction.
  const json args = {{"ref", 4}, {"text", "correct horse"}};
  const std::string m(kRedactionMarker);
  EXPECT_EQ(redact_sensitive_arguments("browser.fillSensitive", args), (json{{"ref", 4}, {"text", m}}));
  EXPECT_EQ(redact_sensitive_arguments("browser.type", args), args);
  // Without a text member nothing is added: the marker replaces a value and does not create one.
  EXPECT_EQ(redact_sensitive_arguments("browser.fillSensitive", json{{"ref", 4}}), (json{{"ref", 4}}));
}

}  // namespace
}  // namespace orrivel::local_tool_broker
