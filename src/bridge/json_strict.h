// The strict JSON reader, typed field readers for records, and the compact and pretty writers.
//
// Every text and number form here follows serde_json, the reader and writer whose stored files
// and messages these records share: error texts ("missing field `name`", "trailing characters at
// line 1 column 3"), the shortest float form ("1.0", "1e20") and the escapes of written strings.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::json {

// The two document types: nlohmann::json keeps object keys in byte order, ordered_json keeps
// them as written.
template <class J>
concept Document = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

struct ParseOptions {
  // A key given twice in one object refuses the text ("duplicate field `k` at line L column C").
  // When false, the last value wins.
  bool refuse_duplicate_keys = true;
  // The deepest nesting of arrays and objects accepted; one level more is refused with
  // "recursion limit exceeded". 127 is serde_json's limit.
  std::size_t max_depth = 127;
  // False refuses white space after the value as trailing characters. Any other trailing text
  // is always refused.
  bool allow_trailing_whitespace = true;
  // Members whose value, when an object, is a map rather than a record: a key repeated inside it
  // keeps its last value even while refuse_duplicate_keys holds for everything else.
  std::vector<std::string_view> last_wins_members{};
  // With duplicates not refused: when set, every key met again in the outermost object is
  // appended here, once per repetition, in the order met (keys of nested objects are not). A
  // reader that refuses only some repeated keys decides on this list.
  std::vector<std::string>* repeated_keys = nullptr;
  // For text a web page wrote, which may cut a character in two or hold half of one: inside a
  // string, a lone surrogate reads as U+FFFD instead of refusing the text, whether escaped
  // ("\ud83d", or "\udc00" without a high one before it) or raw (the three bytes ED A0..BF 80..BF
  // that encode a surrogate, which are not UTF-8; each half of a pair written so counts as lone).
  // Every other fault is refused as usual, at the same line and column. Stored records and
  // messages of this program's own peers stay strict.
  bool lone_surrogates_as_replacement = false;
};

// Exactly one JSON value. Errors have kind "parse" and serde_json's message with its line and
// column: "EOF while parsing a value at line 1 column 0", "expected value at line 1 column 1",
// "trailing characters at line 1 column 3", "invalid unicode code point at line 1 column 5"
// (a string that is not UTF-8), "number out of range at line 1 column 5" (1e400). A byte order
// mark is refused. "-0" reads as the float -0.0; an integer beyond 64 bits reads as a float.
Result<nlohmann::json> parse_strict(std::string_view text, const ParseOptions& options = {});
// The same, keeping object members in the order written.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text, const ParseOptions& options = {});

// No white space: {"a":1,"b":[true,null]}. Floats in their shortest form ("1.0", "0.1", "1e20",
// "1.5e-7"); NaN and infinities as null. Strings keep UTF-8 as is and escape only \" \\ \b \f \n
// \r \t and other control characters (\u001f); bytes that are not UTF-8 become U+FFFD, one per
// maximal ill-formed subsequence. Members come in the document's own order.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// A 32-bit float as serde_json writes one: the shortest digits that read back as the same float
// (0.1f is "0.1", not the widened double's 0.10000000149011612), "1.0" for a whole number, and
// "null" for NaN and the infinities.
std::string shortest_f32_text(float value);
// Two-space indentation, "key": value, empty containers as {} and [], no final line feed.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// ---- Reading records field by field ----
//
// The texts are those of serde's derived readers, without a position: "missing field `name`",
// "invalid type: string \"x\", expected u32", "invalid value: integer `4294967296`, expected
// u32", "unknown field `x`, expected one of `a`, `b`, `c`". Errors have kind "parse".

// The types a field can be read as, with the expectation each names in its errors: a string,
// a boolean, u16, u32, u64, i32, i64, f64, a sequence (of strings).
template <class T>
concept FieldType = std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::uint16_t> ||
                    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> ||
                    std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t> || std::same_as<T, double> ||
                    std::same_as<T, std::vector<std::string>>;

// Integers are refused when written with a fraction or exponent (2.0 is a float), when
// negative for an unsigned type, or when outside the type's range. f64 accepts any number.
template <FieldType T, Document J>
Result<T> read_value(const J& value);

// A required field: absent is "missing field `key`"; null is a wrong type. `object` must be a
// JSON object, else the read fails as a wrong type expecting "a map".
template <FieldType T, Document J>
Result<T> read_field(const J& object, std::string_view key);

enum class Presence { absent, null, value };

// An optional field: absent, null, or a value, told apart. value holds exactly when presence is
// Presence::value.
template <class T>
struct OptionalField {
  Presence presence = Presence::absent;
  std::optional<T> value;
};

template <FieldType T, Document J>
Result<OptionalField<T>> read_optional_field(const J& object, std::string_view key);

// An optional field's value alone, for records that keep no difference between absent and null.
template <FieldType T, Document J>
Result<std::optional<T>> read_optional_value(const J& object, std::string_view key) {
  auto field = read_optional_field<T>(object, key);
  if (!field) return std::unexpected(std::move(field).error());
  return std::move(field->value);
}

// The member named `key`, or nullptr when absent or when `object` is not an object.
template <Document J>
const J* find_field(const J& object, std::string_view key);

// The member named `key` when it is present and not null: a nested record that may be left out.
template <Document J>
const J* find_present_field(const J& object, std::string_view key) {
  const J* member = find_field(object, key);
  return member && !member->is_null() ? member : nullptr;
}

// Fails at the first key (in the object's order) that is not in `allowed`; `allowed` is listed
// in declaration order, as the message names them.
template <Document J>
Status reject_unknown_keys(const J& object, std::initializer_list<std::string_view> allowed);

// ---- The same texts, for records these readers do not cover (enumerations, nested records,
// the array form of a record) ----

// How a value is named in a type error: null, boolean `true`, integer `-5`, floating point
// `2.0`, string "x\n" (debug-quoted), sequence, map.
template <Document J>
std::string unexpected_text(const J& value);

// "invalid type: <unexpected_text>, expected <expected>"
template <Document J>
ErrorRecord invalid_type_error(const J& value, std::string_view expected);
// "invalid value: <unexpected_text>, expected <expected>"
template <Document J>
ErrorRecord invalid_value_error(const J& value, std::string_view expected);

// invalid_type_error(value, expected) unless `value` is an object.
template <Document J>
Status expect_object(const J& value, std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type_error(value, expected));
  return {};
}

ErrorRecord missing_field_error(std::string_view field);
ErrorRecord duplicate_field_error(std::string_view field);
// "unknown field `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`" / "there are no fields"
ErrorRecord unknown_field_error(std::string_view field, std::initializer_list<std::string_view> expected);
ErrorRecord unknown_field_error(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." with the same list forms ("there are no variants").
ErrorRecord unknown_variant_error(std::string_view variant, std::initializer_list<std::string_view> expected);
ErrorRecord unknown_variant_error(std::string_view variant, std::span<const std::string_view> expected);
// "invalid length 1, expected <expected>" (for instance "struct Req with 2 elements").
ErrorRecord invalid_length_error(std::size_t length, std::string_view expected);

}  // namespace orrivel::json

namespace orrivel {

// The string elements of a JSON array, in order; other elements are skipped, and a value that
// is not an array gives an empty list.
std::vector<std::string> json_string_array(const nlohmann::json& array);

}  // namespace orrivel
