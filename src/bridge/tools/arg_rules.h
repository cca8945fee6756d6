// The engine and vocabulary of the strict per-tool argument check.
//
// A tool's rule is data: a key rule (which keys may or must appear) plus a value rule for each
// key it names, and optionally a predicate for conditions that tie several keys together. Rule
// tables of tool families are lists of ToolRule built from the constructors in `form`, so adding
// a family means adding a table, not code paths. The published JSON Schemas are never evaluated
// here: the rules are stricter in places and looser in others, and they alone decide.
//
// Nothing here allocates except a typed request's copy of its arguments, and nothing here
// depends on the error-record types, so the engine can be built by any compiler the fuzz target
// needs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orrivel::tools {

enum class ValueForm : std::uint8_t {
  string,   // a JSON string, measured and examined as the StringRule fields say
  integer,  // a JSON number held as a non-negative integer, min <= value <= max
  boolean,  // true or false
  one_of,   // a JSON string byte-equal to one of `choices`
  array,    // a JSON array of min..max elements, each matching *element (any element when null)
  custom,   // `check` decides
};

// How a string's length is counted: Unicode scalar values or UTF-8 bytes.
enum class Measure : std::uint8_t { scalars, bytes };

// A value condition. JSON null is a present value of the wrong type for every built-in form;
// a form that accepts null is a custom one.
struct ValueRule {
  ValueForm form = ValueForm::custom;
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // string forms
  Measure measure = Measure::scalars;
  bool not_blank = false;       // not empty after trimming Unicode White_Space at both ends
  bool no_nul = false;          // contains no NUL byte
  bool leading_slash = false;   // the first byte is "/"
  // one_of
  std::span<const std::string_view> choices = {};
  // array
  const ValueRule* element = nullptr;
  // custom
  bool (*check)(const nlohmann::json& value) = nullptr;
};

// The vocabulary, each as a ValueRule.
namespace form {

// A string not blank after trimming, of at most n scalar values (counted untrimmed).
constexpr ValueRule text(std::uint64_t n) {
  return {.form = ValueForm::string, .max = n, .not_blank = true};
}
// A string of at most n scalar values; empty and blank allowed.
constexpr ValueRule free_text(std::uint64_t n) { return {.form = ValueForm::string, .max = n}; }
// A string of 1 to n scalar values; blank allowed.
constexpr ValueRule non_empty_text(std::uint64_t n) { return {.form = ValueForm::string, .min = 1, .max = n}; }
// As text, with the bound on UTF-8 bytes.
constexpr ValueRule text_bytes(std::uint64_t n) {
  return {.form = ValueForm::string, .max = n, .measure = Measure::bytes, .not_blank = true};
}
// A string of 1 to n UTF-8 bytes; blank allowed.
constexpr ValueRule byte_string(std::uint64_t n) {
  return {.form = ValueForm::string, .min = 1, .max = n, .measure = Measure::bytes};
}
// A string of lo to hi UTF-8 bytes (empty allowed when lo is 0).
constexpr ValueRule bytes(std::uint64_t lo, std::uint64_t hi) {
  return {.form = ValueForm::string, .min = lo, .max = hi, .measure = Measure::bytes};
}
// Not blank, at most 4096 UTF-8 bytes, no NUL byte.
constexpr ValueRule path() {
  return {.form = ValueForm::string, .max = 4096, .measure = Measure::bytes, .not_blank = true, .no_nul = true};
}
// text <= 4096 whose first byte is "/".
constexpr ValueRule absolute_path() {
  return {.form = ValueForm::string, .max = 4096, .not_blank = true, .leading_slash = true};
}
// A non-negative integer lo..hi; 2.0, negatives and numbers beyond 64 bits fail.
constexpr ValueRule integer(std::uint64_t lo, std::uint64_t hi) {
  return {.form = ValueForm::integer, .min = lo, .max = hi};
}
// An integer >= 1 without upper bound.
constexpr ValueRule positive_integer() { return integer(1, std::numeric_limits<std::uint64_t>::max()); }
constexpr ValueRule boolean() { return {.form = ValueForm::boolean}; }
constexpr ValueRule one_of(std::span<const std::string_view> choices) {
  return {.form = ValueForm::one_of, .choices = choices};
}
// `element` must have static storage: rules are tables that outlive every call.
constexpr ValueRule array_of(std::uint64_t lo, std::uint64_t hi, const ValueRule* element) {
  return {.form = ValueForm::array, .min = lo, .max = hi, .element = element};
}
constexpr ValueRule custom(bool (*check)(const nlohmann::json&)) {
  return {.form = ValueForm::custom, .check = check};
}

}  // namespace form

// A key a rule names. An optional key may be absent; when present its value must match.
struct FieldRule {
  std::string_view key;
  bool required = false;
  ValueRule value;
};

// The legacy key, for rules whose key set lists it; the boolean test itself runs before any rule.
inline constexpr FieldRule kUserConfirmedField{.key = "userConfirmed", .required = false, .value = form::boolean()};

enum class KeyRule : std::uint8_t {
  no_keys,        // the object must be empty; even userConfirmed is refused
  only_named,     // exactly one key, fields[0]
  within_set,     // every key is one of `fields`; required ones present
  typed_request,  // with userConfirmed removed, `typed_request` must accept the object
};

struct ToolRule {
  std::string_view tool;
  KeyRule key_rule = KeyRule::no_keys;
  std::span<const FieldRule> fields = {};
  // Conditions over several keys, run after the key rule and every field held.
  bool (*conditions)(const nlohmann::json& args) = nullptr;
  // Converts the object into the tool's request record; false when the conversion fails.
  bool (*typed_request)(const nlohmann::json& args) = nullptr;
};

enum class ArgsVerdict : std::uint8_t {
  accepted,
  not_an_object,
  user_confirmed_not_boolean,
  rule_failed,  // the rule does not hold, or there is no rule
};

// A non-negative JSON integer's value; nullopt for floats (2.0, -0.0, 1e400), negatives, other types.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

bool value_matches(const nlohmann::json& value, const ValueRule& rule);

// The key rule, the fields and the conditions of `rule` over an object.
bool rule_holds(const nlohmann::json& args, const ToolRule& rule);

// The whole check in its order: an object, then a boolean userConfirmed when present, then the
// rule (none: rule_failed).
ArgsVerdict judge_args(const nlohmann::json& args, const ToolRule* rule);

// judge_args with the tool's rule from local_tool_rules(), selected by exact name.
ArgsVerdict judge_local_tool_args(const nlohmann::json& args, std::string_view tool_name);

// Every tool's rule. Each tool appears at most once.
std::span<const ToolRule> local_tool_rules();
const ToolRule* find_tool_rule(std::string_view tool_name);

}  // namespace orrivel::tools
