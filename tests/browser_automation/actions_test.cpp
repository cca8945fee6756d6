// The host side of the element actions, without a browser: the effect of a click, the text
// bounds, the page replies, and the sameness of an approved target.
#include "bridge/browser_automation.h"
#include "bridge/local_tool_broker/preflights.h"

#include <gtest/gtest.h>

namespace orrivel::browser_automation_testing {
namespace {

namespace ba = browser_automation;
using ba::BrowserEffect;

TEST(BrowserActionRules, ClickEffectsInRuleOrder) {
  const std::string origin = "https://a.example";
  struct Case {
    ba::ElementDescriptor element;
    BrowserEffect expected;
  };
  const std::vector<Case> cases{
      {{.tag = "button"}, BrowserEffect::routine},
      // Secret and sensitive play no part in a click.
      {{.tag = "input", .type = "password", .secret = true, .sensitive = true}, BrowserEffect::routine},
      {{.tag = "a", .hrefOrigin = origin}, BrowserEffect::routine},
      {{.tag = "a", .hrefOrigin = "https://b.example"}, BrowserEffect::cross_origin},
      {{.tag = "a", .hrefOrigin = "null"}, BrowserEffect::cross_origin},
      {{.tag = "a", .hrefOrigin = "invalid"}, BrowserEffect::unknown},
      {{.tag = "button", .submit = true, .hrefOrigin = "https://b.example"}, BrowserEffect::submit},
      // A download wins over everything, a submit button inside the link too.
      {{.tag = "button", .submit = true, .hrefOrigin = "invalid", .download = true}, BrowserEffect::download},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ba::classify_click_effect(c.element, origin), c.expected) << c.element.tag;
}

// The bound is on code points. The 4000 emoji take 16,000 bytes in UTF-8 and would be 8000 units
// in UTF-16, so a check that counted either would refuse the text that has to pass here.
TEST(BrowserActionRules, TextBoundsCountScalarValues) {
  std::string astral;
  for (int i = 0; i < 4000; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(ba::validate_action_text(astral), astral);
  EXPECT_EQ(ba::validate_action_text(""), "");
  const auto too_long = ba::validate_action_text(astral + "x");
  EXPECT_EQ(too_long, std::unexpected(ErrorRecord{"invalid_args", "text exceeds 4000 characters"}));
  // The length rule comes first; NUL is refused even in a short text.
  EXPECT_EQ(ba::validate_action_text(std::string(4001, '\0')).error().message, "text exceeds 4000 characters");
  // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
  // would end at the NUL as "a", with nothing left to refuse.
  EXPECT_EQ(ba::validate_action_text(std::string("a\0b", 3)),
            std::unexpected(ErrorRecord{"invalid_args", "text must not contain NUL"}));
}

TEST(BrowserActionRules, PageRepliesMapToTheirErrors) {
  const std::string stale =
      "that ref no longer points at anything on the page. The page changed; take a fresh browser.snapshot and use the "
      "new refs.";
  struct Case {
    std::string reply;
    Result<std::string> expected;
  };
  // Success takes a boolean true: the string "true" is a rejection. A missing or non-string tag
  // falls back to "element", a missing effect to "?", and a missing error name to "unknown". Valid
  // JSON of the wrong shape, such as [1], counts as a rejection by the page, while text that does
  // not parse is reported as an unexpected reply and quoted.
  const std::vector<Case> cases{
      {R"({"ok":true,"tag":"button"})", "button"},
      {R"({"ok":true})", "element"},
      {R"({"ok":true,"tag":5})", "element"},
      {R"({"ok":false,"error":"stale_ref"})", std::unexpected(ErrorRecord{"invalid_args", stale})},
      {R"({"ok":false,"error":"detached"})", std::unexpected(ErrorRecord{"invalid_args", stale})},
      {R"({"ok":false,"error":"no_snapshot"})",
       std::unexpected(ErrorRecord{"invalid_args", std::string(ba::kNoSnapshotMessage)})},
      {R"({"ok":false,"error":"effect_changed"})",
       std::unexpected(ErrorRecord{"effect_changed",
                                   "the element's effect changed since the snapshot (approved ?, live ?); nothing was "
                                   "clicked. Take a fresh browser.snapshot and act on the new classification."})},
      {R"({"ok":false,"error":"effect_changed","approved":"submit","live":"routine"})",
       std::unexpected(ErrorRecord{"effect_changed",
                                   "the element's effect changed since the snapshot (approved submit, live routine); "
                                   "nothing was clicked. Take a fresh browser.snapshot and act on the new "
                                   "classification."})},
      {R"({"ok":false,"error":"password_field_refused"})",
       std::unexpected(ErrorRecord{"refused", std::string(ba::kPasswordFieldMessage)})},
      {R"({"ok":false,"error":"external_protocol_refused"})",
       std::unexpected(ErrorRecord{"refused", "external protocols are disabled in the managed browser"})},
      {R"({"ok":false,"error":"what"})", std::unexpected(ErrorRecord{"page_error", "page rejected the action: what"})},
      {R"({"ok":"true"})", std::unexpected(ErrorRecord{"page_error", "page rejected the action: unknown"})},
      {R"([1])", std::unexpected(ErrorRecord{"page_error", "page rejected the action: unknown"})},
      {"not json", std::unexpected(ErrorRecord{"page_error", "unexpected page reply: not json"})},
  };
  for (const auto& c : cases) EXPECT_EQ(ba::page_action_reply(c.reply), c.expected) << c.reply;
}

TEST(BrowserActionRules, ScriptsSpliceTheirValuesAsLiterals) {
  // The value holds both kinds of quote, a closing script tag and a final backslash. Left single,
  // that backslash would escape the literal's closing quote and let the text run on into the
  // script; the expected literal has it doubled and the double quote escaped, the rest as given.
  const std::string quote = "a\"b'c</script>\\";
  const std::string fill = ba::fill_action_script("00ff", 7, quote);
  EXPECT_NE(fill.find(R"(const text = "a\"b'c</script>\\";)"), std::string::npos) << fill;
  EXPECT_NE(fill.find("const nonce = \"00ff\";"), std::string::npos);
  EXPECT_NE(fill.find("const ref = 7;"), std::string::npos);
  EXPECT_NE(ba::element_action_script("00ff", 3, BrowserEffect::cross_origin).find("const expected = 'cross_origin';"),
            std::string::npos);
  // The cut flag comes from the text's full length and has to use the same 20000 that shortens it:
  // a length of 20,000 gives false, 20,001 gives true. JavaScript's length counts UTF-16 units,
  // not the code points of the fill bound.
  const std::string extract = ba::extract_script();
  EXPECT_NE(extract.find("title: cut(String(document.title || ''), 300),"), std::string::npos) << extract;
  EXPECT_NE(extract.find("text: cut(text, 20000),\n    cut: text.length > 20000\n"), std::string::npos) << extract;
}

TEST(BrowserActionRules, SamenessComparesEveryFieldAndFactsRoundTrip) {
  // The optional type and targetOrigin start out absent so that the changes below can set them and
  // show that a present value, even an empty one, differs from none.
  const ba::BrowserActionTarget approved{.form = ba::TargetForm::sensitive_fill,
                                         .fillChars = 4,
                                         .snapshotNonce = "n",
                                         .pageUrl = "https://a.example/p",
                                         .pageOrigin = "https://a.example",
                                         .reference = 2,
                                         .tag = "input",
                                         .name = "card",
                                         .type = std::nullopt,
                                         .effect = BrowserEffect::sensitive_fill,
                                         .targetOrigin = std::nullopt};
  EXPECT_TRUE(ba::same_element_descriptor(approved, approved));
  EXPECT_FALSE(ba::same_element_descriptor(std::nullopt, approved));
  // One change for each field set above, so a field left out of the comparison shows up as the row
  // that still compares equal. A field added to the target needs a row here as well. The
  // comparison is exact: "Card" differs from "card", and a bare "?" after the URL is enough.
  const std::vector<void (*)(ba::BrowserActionTarget&)> changes{
      [](ba::BrowserActionTarget& t) { t.form = ba::TargetForm::submit; },
      [](ba::BrowserActionTarget& t) { t.fillChars = 5; },
      [](ba::BrowserActionTarget& t) { t.snapshotNonce = "m"; },
      [](ba::BrowserActionTarget& t) { t.pageUrl += "?"; },
      [](ba::BrowserActionTarget& t) { t.pageOrigin = "https://b.example"; },
      [](ba::BrowserActionTarget& t) { t.reference = 3; },
      [](ba::BrowserActionTarget& t) { t.tag = "textarea"; },
      [](ba::BrowserActionTarget& t) { t.name = "Card"; },
      [](ba::BrowserActionTarget& t) { t.type = ""; },
      [](ba::BrowserActionTarget& t) { t.effect = BrowserEffect::password_fill; },
      [](ba::BrowserActionTarget& t) { t.targetOrigin = "https://a.example"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy per row keeps the changes from piling up; otherwise the first difference would
    // hide a later field that is not compared.
    auto live = approved;
    changes[i](live);
    EXPECT_FALSE(ba::same_element_descriptor(live, approved)) << i;
  }

  // The reviewed facts carry the target unchanged; a facts record naming no effect carries none.
  const auto facts = local_tool_broker::host_facts_from(approved);
  const auto& element = std::get<local_tool_broker::BrowserElementFacts>(facts);
  EXPECT_EQ(element.effect, "sensitive_fill");
  const auto back = local_tool_broker::action_target_from(element);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(ba::same_element_descriptor(*back, approved));
  // The copy differs from the accepted record in its effect name alone, so the refusal can come
  // from nothing else.
  auto other = element;
  other.effect = "teleport";
  EXPECT_FALSE(local_tool_broker::action_target_from(other).has_value());
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
