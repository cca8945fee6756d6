/*
 * Declares what arguments the screen, pointer, keyboard, application, browser, image and web tools
 * accept, as constant tables for the shared rule engine. Checks that the built-in forms do not
 * cover are functions of a single JSON value, wrapped by form::custom() and named in the field
 * tables. scrolls() is different: it looks at the whole argument object, because it concerns two
 * fields together. Text is examined as decoded characters instead of bytes where control
 * characters, white space or character limits matter. The rows in kRules tie each tool name to its
 * fields.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "bridge/text.h"
#include "bridge/tools/arg_rules.h"
#include "bridge/tools/rule_families.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;

// Any JSON number whose value is finite; a value built in code may hold an infinity or NaN.
bool is_finite_number(const json& value) {
  // get_ptr() for the float type gives null for integers, which are finite by nature and so need
  // only the type test below.
  if (const auto* f = value.get_ptr<const json::number_float_t*>()) return std::isfinite(*f);
  return value.is_number();
}

bool is_relative_move(const json& value) {
  // This comes first because get<double>() throws on a value that is not a number, such as a
  // string. Both limits are included: -20000 and 20000 pass, 20000.5 does not.
  if (!is_finite_number(value)) return false;
  return std::fabs(value.get<double>()) <= 20000.0;
}

// A JSON integer (never a float such as 1.0), when it is one; unsigned values beyond the signed
// range saturate. The unsigned form is asked first: nlohmann also hands out the signed member of
// an unsigned value, where 18446744073709551615 reads as -1.
std::optional<std::int64_t> json_integer(const json& value) {
  if (const auto* u = value.get_ptr<const json::number_unsigned_t*>()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
    // Saturating keeps a huge value huge: 18446744073709551615 becomes 9223372036854775807 and so
    // fails the upper limit of is_scroll_amount().
    return std::int64_t{std::numeric_limits<std::int64_t>::max()};
  }
  // Unsigned values have already returned, so what arrives here is a signed integer.
  if (const auto* i = value.get_ptr<const json::number_integer_t*>()) return *i;
  return std::nullopt;
}

// Absent (handled by the key rule), null, or an integer from -10000 to 10000.
bool is_scroll_amount(const json& value) {
  if (value.is_null()) return true;
  const auto n = json_integer(value);
  // A float such as 5.0 gives no integer and is refused, even though its value is whole.
  return n && *n >= -10000 && *n <= 10000;
}

// True when at least one axis moves: {"vertical":0,"horizontal":-3} scrolls, while {"vertical":0}
// and {"vertical":null} do not. The fields are each optional, so this is what turns down an empty
// call.
bool scrolls(const json& args) {
  for (const char* key : {"vertical", "horizontal"}) {
    const auto it = args.find(key);
    if (it == args.end()) continue;
    const auto n = json_integer(*it);
    if (n && *n != 0) return true;
  }
  return false;
}

// Covers the C0 controls up to U+001F, DEL at U+007F and the C1 controls up to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view s) {
  // decode_next() moves pos forward, so the loop has no step of its own. Decoding matters because
  // a C1 control takes two bytes in UTF-8: U+0085 is C2 85, and testing bytes alone would mistake
  // parts of ordinary letters for controls.
  for (std::size_t pos = 0; pos < s.size();) {
    if (is_control(text::decode_next(s, pos))) return true;
  }
  return false;
}

// A name the launcher looks up, never a path: no separator, no "..", no control character.
bool is_application_name(const json& value) {
  const auto* s = value.get_ptr<const json::string_t*>();
  if (s == nullptr) return false;
  // The tests apply to the trimmed name, so blanks around it do not count towards the 128
  // characters, and a name of blanks alone is refused as empty.
  const std::string_view name = text::trim(*s);
  if (name.empty() || text::scalar_count(name) > 128) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // Refuses two dots anywhere, so "a..b" fails as well as "..".
  if (name.find("..") != std::string_view::npos) return false;
  return !has_control(name);
}

bool starts_with_ascii_lower(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// Trimmed, at most 2048 characters, no control character and no white space inside, and an
// http or https scheme in any letter case.
bool is_browser_url(const json& value) {
  const auto* s = value.get_ptr<const json::string_t*>();
  if (s == nullptr) return false;
  const std::string_view url = text::trim(*s);
  // A character takes at most four bytes in UTF-8, so the division turns away very long input
  // without counting it: 8196 bytes hold at least 2049 characters, while 8195 bytes still have to
  // be counted.
  if (url.size() / 4 > 2048 || text::scalar_count(url) > 2048) return false;
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t c = text::decode_next(url, pos);
    if (is_control(c) || text::is_white_space(c)) return false;
  }
  // An empty string passes the loop above and is refused here.
  return starts_with_ascii_lower(url, "https://") || starts_with_ascii_lower(url, "http://");
}

// Untrimmed, at least 7 bytes and at most 2048 characters, starting exactly with the lower-case
// scheme; nothing else is examined.
bool is_fetch_url(const json& value) {
  const auto* s = value.get_ptr<const json::string_t*>();
  if (s == nullptr || s->size() < 7) return false;
  const std::string_view url = *s;
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  // Text never holds more characters than bytes, so up to 2048 bytes needs no count. Beyond that,
  // the division turns away hopeless lengths before the rest is counted.
  return url.size() <= 2048 || (url.size() / 4 <= 2048 && text::scalar_count(url) <= 2048);
}

constexpr FieldRule kModifierKeys[] = {
    {.key = "shift", .value = form::boolean()},
    {.key = "option", .value = form::boolean()},
    {.key = "command", .value = form::boolean()},
    {.key = "control", .value = form::boolean()},
};
// A nested shape for rule_holds(), reached through the modifiers field of keyboard.press and not
// listed in kRules.
constexpr ToolRule kModifierShape{.tool = "modifiers", .key_rule = KeyRule::within_set, .fields = kModifierKeys};
bool is_modifiers(const json& value) { return rule_holds(value, kModifierShape); }

constexpr std::string_view kButtons[] = {"left", "right", "middle"};
constexpr std::string_view kAspectRatios[] = {"3:2", "2:3", "1:1", "auto"};

constexpr ValueRule kFinite = form::custom(is_finite_number);
constexpr ValueRule kButton = form::one_of(kButtons);
constexpr ValueRule kScrollAmount = form::custom(is_scroll_amount);
constexpr ValueRule kRelative = form::custom(is_relative_move);
// The upper limit is the largest unsigned 32-bit value, so an accepted ref fits that type.
constexpr ValueRule kElementRef = form::integer(0, 4294967295ULL);
constexpr ValueRule kBrowserUrl = form::custom(is_browser_url);
constexpr ValueRule kPrompt = form::text_bytes(4000);
constexpr ValueRule kImagePath = form::text_bytes(4096);
constexpr ValueRule kAspectRatio = form::one_of(kAspectRatios);

constexpr FieldRule kCaptureFields[] = {{.key = "path", .value = form::text(4096)}};
// Absolute positions need only be finite; the limit of 20000 is for the relative moves below.
constexpr FieldRule kMoveFields[] = {
    {.key = "x", .required = true, .value = kFinite},
    {.key = "y", .required = true, .value = kFinite},
    kUserConfirmedField,
};
constexpr FieldRule kClickFields[] = {{.key = "button", .required = true, .value = kButton}, kUserConfirmedField};
// Neither axis is marked required, since one is enough; scrolls() makes sure that at least one of
// them moves.
constexpr FieldRule kScrollFields[] = {
    {.key = "vertical", .value = kScrollAmount},
    {.key = "horizontal", .value = kScrollAmount},
};
constexpr FieldRule kMoveRelativeFields[] = {
    {.key = "dx", .required = true, .value = kRelative},
    {.key = "dy", .required = true, .value = kRelative},
};
// Names only the end point and the button, with the same finite test as cursor.move.
constexpr FieldRule kDragFields[] = {
    {.key = "button", .required = true, .value = kButton},
    {.key = "toX", .required = true, .value = kFinite},
    {.key = "toY", .required = true, .value = kFinite},
    kUserConfirmedField,
};
constexpr FieldRule kTypeFields[] = {{.key = "text", .required = true, .value = form::non_empty_text(4000)},
                                     kUserConfirmedField};
constexpr FieldRule kPressFields[] = {
    {.key = "key", .required = true, .value = form::text(32)},
    {.key = "modifiers", .value = form::custom(is_modifiers)},
    kUserConfirmedField,
};
constexpr FieldRule kLaunchFields[] = {{.key = "name", .required = true, .value = form::custom(is_application_name)},
                                       kUserConfirmedField};
constexpr FieldRule kOpenFields[] = {{.key = "url", .required = true, .value = kBrowserUrl}, kUserConfirmedField};
constexpr FieldRule kNavigateFields[] = {{.key = "url", .required = true, .value = kBrowserUrl}};
constexpr FieldRule kRefConfirmedFields[] = {{.key = "ref", .required = true, .value = kElementRef},
                                             kUserConfirmedField};
// The text rule is written out member by member: a string of at most 4000 with no NUL.
// kFillSensitiveFields uses non_empty_text() with the same limit instead.
constexpr FieldRule kFillFields[] = {
    {.key = "ref", .required = true, .value = kElementRef},
    {.key = "text", .required = true, .value = {.form = ValueForm::string, .max = 4000, .no_nul = true}},
    kUserConfirmedField,
};
constexpr FieldRule kRefFields[] = {{.key = "ref", .required = true, .value = kElementRef}};
constexpr FieldRule kFillSensitiveFields[] = {
    {.key = "ref", .required = true, .value = kElementRef},
    {.key = "text", .required = true, .value = form::non_empty_text(4000)},
};
constexpr FieldRule kImageCreateFields[] = {
    {.key = "prompt", .required = true, .value = kPrompt},
    {.key = "outputPath", .required = true, .value = kImagePath},
    {.key = "aspectRatio", .value = kAspectRatio},
    {.key = "removeBackground", .value = form::boolean()},
};
// Editing takes an inputPath and has no aspectRatio, unlike the create and remix tables.
constexpr FieldRule kImageEditFields[] = {
    {.key = "prompt", .required = true, .value = kPrompt},
    {.key = "inputPath", .required = true, .value = kImagePath},
    {.key = "outputPath", .required = true, .value = kImagePath},
    {.key = "removeBackground", .value = form::boolean()},
};
// Wants one to four reference paths, each held to kImagePath. The element rule is passed by
// address, so it must be a constant with static storage.
constexpr FieldRule kImageRemixFields[] = {
    {.key = "prompt", .required = true, .value = kPrompt},
    {.key = "outputPath", .required = true, .value = kImagePath},
    {.key = "aspectRatio", .value = kAspectRatio},
    {.key = "referencePaths", .required = true, .value = form::array_of(1, 4, &kImagePath)},
};
constexpr FieldRule kFetchFields[] = {{.key = "url", .required = true, .value = form::custom(is_fetch_url)}};

// One row for each tool of this family. cursor.scroll is the only one with a condition, because
// its rule spans two fields; the others are settled field by field. A new field table does nothing
// until a row here names it.
constexpr ToolRule kRules[] = {
    {.tool = "screen.capture", .key_rule = KeyRule::within_set, .fields = kCaptureFields},
    {.tool = "cursor.position", .key_rule = KeyRule::no_keys},
    {.tool = "cursor.move", .key_rule = KeyRule::within_set, .fields = kMoveFields},
    {.tool = "cursor.click", .key_rule = KeyRule::within_set, .fields = kClickFields},
    {.tool = "cursor.scroll", .key_rule = KeyRule::within_set, .fields = kScrollFields, .conditions = scrolls},
    {.tool = "cursor.moveRelative", .key_rule = KeyRule::within_set, .fields = kMoveRelativeFields},
    {.tool = "cursor.drag", .key_rule = KeyRule::within_set, .fields = kDragFields},
    {.tool = "keyboard.type", .key_rule = KeyRule::within_set, .fields = kTypeFields},
    {.tool = "keyboard.press", .key_rule = KeyRule::within_set, .fields = kPressFields},
    {.tool = "apps.launch", .key_rule = KeyRule::within_set, .fields = kLaunchFields},
    {.tool = "apps.list", .key_rule = KeyRule::no_keys},
    {.tool = "browser.open", .key_rule = KeyRule::within_set, .fields = kOpenFields},
    {.tool = "browser.navigate", .key_rule = KeyRule::within_set, .fields = kNavigateFields},
    {.tool = "browser.snapshot", .key_rule = KeyRule::no_keys},
    {.tool = "browser.extract", .key_rule = KeyRule::no_keys},
    {.tool = "browser.click", .key_rule = KeyRule::within_set, .fields = kRefConfirmedFields},
    {.tool = "browser.fill", .key_rule = KeyRule::within_set, .fields = kFillFields},
    {.tool = "browser.closePage", .key_rule = KeyRule::no_keys},
    {.tool = "browser.submit", .key_rule = KeyRule::within_set, .fields = kRefFields},
    {.tool = "browser.fillSensitive", .key_rule = KeyRule::within_set, .fields = kFillSensitiveFields},
    {.tool = "image.create", .key_rule = KeyRule::within_set, .fields = kImageCreateFields},
    {.tool = "image.edit", .key_rule = KeyRule::within_set, .fields = kImageEditFields},
    {.tool = "image.remix", .key_rule = KeyRule::within_set, .fields = kImageRemixFields},
    {.tool = "web.fetch", .key_rule = KeyRule::only_named, .fields = kFetchFields},
};

}  // namespace

// Hands out a view of the constant array; local_tool_rules() copies the rows when it joins the
// families.
std::span<const ToolRule> desktop_browser_image_web_rules() { return kRules; }

}  // namespace orrivel::tools
