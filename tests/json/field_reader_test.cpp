/*
 * Checks how typed values are taken out of parsed JSON objects and how each failure is worded,
 * down to the exact text in serde's style with type names such as u32. Texts mostly go through the
 * strict parser first, which decides whether a number is held as an integer or a float, and the
 * field readers then judge range and type. The later tests cover absent, null and present values,
 * unknown keys, the error builders and a filter that picks the strings from an array.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace j = orrivel::json;

// A text that does not parse is recorded as a failure and replaced by null, so the reads that
// follow fail too instead of touching a missing value.
json doc(const char* text) {
  auto parsed = j::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json();
}

// Expects the read to fail with kind "parse" and returns its message. If the read succeeds, the
// empty string comes back, which matches no expected message and spares asking a success for its
// error.
template <class T>
std::string error_of(const json& object, const char* key) {
  auto r = j::read_field<T>(object, key);
  EXPECT_FALSE(r.has_value()) << key;
  if (r) return "";
  EXPECT_EQ(r.error().kind, "parse");
  return r.error().message;
}

TEST(FieldReader, IntegerRangesAndKinds) {
  // The values sit at the edges of the types: 4294967295 is the last u32 and 4294967296 the first
  // beyond it, and likewise 65535 and 65536 for u16.
  const json o = doc(R"({"big32": 4294967296, "max32": 4294967295, "neg": -1, "float": 2.0, "max16": 65535,
                         "big16": 65536, "big64": 18446744073709551616, "i64over": 9223372036854775808,
                         "i32under": -2147483649, "i32min": -2147483648, "negzero": -0, "text": "5"})");
  EXPECT_EQ(j::read_field<std::uint32_t>(o, "max32").value(), 4294967295u);
  EXPECT_EQ(j::read_field<std::uint16_t>(o, "max16").value(), 65535);
  EXPECT_EQ(j::read_field<std::int32_t>(o, "i32min").value(), INT32_MIN);
  EXPECT_EQ(j::read_field<std::int64_t>(o, "neg").value(), -1);
  EXPECT_EQ(j::read_field<std::uint64_t>(o, "big32").value(), 4294967296u);

  EXPECT_EQ(error_of<std::uint32_t>(o, "big32"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<std::uint64_t>(o, "neg"), "invalid value: integer `-1`, expected u64");
  // A float is refused for its type even when it is whole, for signed and unsigned targets alike.
  EXPECT_EQ(error_of<std::uint32_t>(o, "float"), "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(error_of<std::int64_t>(o, "float"), "invalid type: floating point `2.0`, expected i64");
  EXPECT_EQ(error_of<std::uint16_t>(o, "big16"), "invalid value: integer `65536`, expected u16");
  // 2^64 fits no 64-bit integer, so the parser has already made it a float and the complaint is
  // about the type. The next case, 2^63, still fits an unsigned integer and is refused for i64 by
  // its value.
  EXPECT_EQ(error_of<std::uint64_t>(o, "big64"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(error_of<std::int64_t>(o, "i64over"), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of<std::int32_t>(o, "i32under"), "invalid value: integer `-2147483649`, expected i32");
  // "-0" is parsed as a float to keep its sign, so it is no valid integer here.
  EXPECT_EQ(error_of<std::uint32_t>(o, "negzero"), "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(error_of<std::uint32_t>(o, "text"), "invalid type: string \"5\", expected u32");
  EXPECT_EQ(error_of<std::uint32_t>(o, "absent"), "missing field `absent`");

  // Values built in code hold small integers as signed.
  const json built = {{"n", 7}, {"m", -7}, {"w", 70000}};
  // Signed storage does not matter as long as the value fits: 7 is read as u16, while -7 and 70000
  // are refused by value.
  EXPECT_EQ(j::read_field<std::uint16_t>(built, "n").value(), 7);
  EXPECT_EQ(error_of<std::uint16_t>(built, "m"), "invalid value: integer `-7`, expected u16");
  EXPECT_EQ(error_of<std::uint16_t>(built, "w"), "invalid value: integer `70000`, expected u16");
}

TEST(FieldReader, TypesNameWhatTheyFound) {
  // Holds a value of each JSON type, so that each can be asked for as the wrong one.
  const json o = doc(R"({"n": null, "t": true, "i": 5, "f": 0.5, "s": "a\n\"b\u0001", "a": [1], "o": {},
                         "names": ["x", "y"], "mixed": ["x", 1]})");
  EXPECT_EQ(error_of<std::string>(o, "n"), "invalid type: null, expected a string");
  EXPECT_EQ(error_of<std::string>(o, "t"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(error_of<std::string>(o, "i"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of<bool>(o, "f"), "invalid type: floating point `0.5`, expected a boolean");
  EXPECT_EQ(error_of<bool>(o, "s"), R"(invalid type: string "a\n\"b\u{1}", expected a boolean)");
  EXPECT_EQ(error_of<bool>(o, "a"), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(error_of<double>(o, "o"), "invalid type: map, expected f64");
  EXPECT_EQ(error_of<std::vector<std::string>>(o, "o"), "invalid type: map, expected a sequence");
  // The first element is fine, so the error is about the second and describes that element, not
  // the array.
  EXPECT_EQ(error_of<std::vector<std::string>>(o, "mixed"), "invalid type: integer `1`, expected a string");

  EXPECT_EQ(j::read_field<std::vector<std::string>>(o, "names").value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(j::read_field<double>(o, "i").value(), 5.0);  // f64 takes integers
  EXPECT_EQ(j::read_field<bool>(o, "t").value(), true);

  // Something that is not an object is refused as such; the key is not reported as missing.
  auto not_object = j::read_field<std::string>(json::array(), "k");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().message, "invalid type: sequence, expected a map");
}

TEST(FieldReader, OptionalFieldsTellAbsentNullAndValueApart) {
  const ordered_json o = *j::parse_strict_ordered(R"({"nul": null, "val": "v", "bad": 3})");
  auto absent = j::read_optional_field<std::string>(o, "gone");
  // A key that is not there is a success with its own presence mark. Both it and null leave the
  // value empty, so presence is what tells them apart.
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->presence, j::Presence::absent);
  EXPECT_FALSE(absent->value.has_value());

  auto null = j::read_optional_field<std::string>(o, "nul");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->presence, j::Presence::null);
  EXPECT_FALSE(null->value.has_value());

  auto value = j::read_optional_field<std::string>(o, "val");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->presence, j::Presence::value);
  EXPECT_EQ(value->value, "v");

  auto bad = j::read_optional_field<std::string>(o, "bad");
  // A present value of the wrong type is an error and is not treated as absent.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid type: integer `3`, expected a string");

  // The result is a pointer to the member, null when there is none, so it must be tested before
  // use where the key may be missing.
  EXPECT_EQ(j::find_field(o, "val")->get<std::string>(), "v");
  EXPECT_EQ(j::find_field(o, "gone"), nullptr);
}

TEST(FieldReader, UnknownKeysAndListForms) {
  // Plain json keeps its keys sorted, here a, beta, zeta, whereas ordered_json keeps them as
  // written. The same text therefore names a different first unknown key.
  const json sorted = doc(R"({"zeta": 1, "beta": 2, "a": 3})");
  const ordered_json as_written = *j::parse_strict_ordered(R"({"zeta": 1, "beta": 2, "a": 3})");
  // The first unknown key in the object's own order is named.
  EXPECT_EQ(j::reject_unknown_keys(sorted, {"a"}).error().message, "unknown field `beta`, expected `a`");
  EXPECT_EQ(j::reject_unknown_keys(as_written, {"a"}).error().message, "unknown field `zeta`, expected `a`");
  // The list of allowed names is worded by its length: one stands alone, two are joined by "or",
  // three follow "one of". They keep the caller's order and are not sorted.
  EXPECT_EQ(j::reject_unknown_keys(sorted, {"a", "zeta"}).error().message,
            "unknown field `beta`, expected `a` or `zeta`");
  EXPECT_EQ(j::reject_unknown_keys(sorted, {"zeta", "a", "gamma"}).error().message,
            "unknown field `beta`, expected one of `zeta`, `a`, `gamma`");
  EXPECT_EQ(j::reject_unknown_keys(sorted, {}).error().message, "unknown field `a`, there are no fields");
  // Allowed names need not be present; "extra" is missing from the object and that is no error.
  EXPECT_TRUE(j::reject_unknown_keys(sorted, {"a", "beta", "zeta", "extra"}).has_value());

  // These helpers return the error itself and not a result, so the message is read directly.
  EXPECT_EQ(j::unknown_variant_error("nope", {"reset_hard", "clean_untracked"}).message,
            "unknown variant `nope`, expected `reset_hard` or `clean_untracked`");
  EXPECT_EQ(j::invalid_length_error(1, "struct DestructiveGitRequest with 2 elements").message,
            "invalid length 1, expected struct DestructiveGitRequest with 2 elements");
  EXPECT_EQ(j::duplicate_field_error("eventId").message, "duplicate field `eventId`");
}

}  // namespace

namespace orrivel {
namespace {

// Looks at the top level alone: the "c" inside the nested array and the contents of the object are
// left out, and other types are dropped without an error.
TEST(JsonStringArray, KeepsOnlyStringsInOrder) {
  EXPECT_EQ(json_string_array(nlohmann::json::parse(R"(["a",1,null,"b",["c"],{"d":1},true,"e"])")),
            (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_TRUE(json_string_array(nlohmann::json::array()).empty());
  EXPECT_TRUE(json_string_array(nlohmann::json::parse("[1,2]")).empty());
}

}  // namespace
}  // namespace orrivel
