/*
 * Tests a strict JSON reader that reports faults in serde_json's words with line and column. Each
 * refused text is given to both the sorted and the ordered form, which must fail alike. Further
 * tests set one option at a time: trailing white space, lone surrogates, depth, and what happens
 * to repeated keys. A final run changes a valid document at random and compares the verdicts with
 * nlohmann's parser, catching disagreements the fixed tables do not list.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"

namespace {

using namespace std::string_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using orrivel::json::parse_strict;
using orrivel::json::parse_strict_ordered;
using orrivel::json::ParseOptions;

// The brackets are balanced, so depth is the only thing that can be wrong with the text; a depth
// of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Refusal {
  // A std::string and not a C string, because some cases hold NUL bytes and would otherwise end
  // there.
  std::string text;
  std::string message;
};

// Each text is refused with serde_json's message and position.
TEST(StrictReader, RefusesWithSerdeMessages) {
  const Refusal cases[] = {
      // empty and blank input
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      // duplicates, top level and nested, compared after escapes are decoded
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"o":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
      {"{\n  \"a\": 1,\n  \"a\" : 2\n}", "duplicate field `a` at line 3 column 6"},
      {R"([{"x":[{"k":1,"k":1}]}])", "duplicate field `k` at line 1 column 17"},
      // depth: 128 nested containers are one too many
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
      // trailing text
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"nulla", "trailing characters at line 1 column 5"},
      // a byte order mark is not white space
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // strings
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 6"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD83C\uFFFF")", "lone leading surrogate in hex escape at line 1 column 13"},
      // numbers
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
      // an underflow reads as zero, so the fault is the one after it
      {"[1e-400 x]", "expected `,` or `]` at line 1 column 9"},
      {"[0.00001e-320,]", "trailing comma at line 1 column 15"},
      {"00", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      // literals
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"faz", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      // arrays
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      // objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1", "key must be a string at line 1 column 2"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1)", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 1)", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      // positions count lines and bytes, not characters
      {"{\n  \"é\": tru", "EOF while parsing a value at line 2 column 11"},
      // a NUL byte ends nothing: after a value it is trailing text, elsewhere the usual fault
      {"123\0"s, "trailing characters at line 1 column 4"},
      {"{\"a\":1}\0{\"b\":2}"s, "trailing characters at line 1 column 8"},
      {"[1,2]\0garbage"s, "trailing characters at line 1 column 6"},
      {"1 \0"s, "trailing characters at line 1 column 3"},
      {"\"x\"\n\0"s, "trailing characters at line 2 column 1"},
      {"\0"s, "expected value at line 1 column 1"},
      {"[\0]"s, "expected value at line 1 column 2"},
      {"[1\0]"s, "expected `,` or `]` at line 1 column 3"},
      {"[\"a\0a\"]"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\"a\0\":1}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      // more of the usual refusals of public parser test suites
      {"1]", "trailing characters at line 1 column 2"},
      {"[][]", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {R"([""],)", "trailing characters at line 1 column 5"},
      {R"(""x)", "trailing characters at line 1 column 3"},
      {R"({"a":"b"}#{})", "trailing characters at line 1 column 10"},
      {R"({"a":"b"}/**/)", "trailing characters at line 1 column 10"},
      {R"(["",])", "trailing comma at line 1 column 5"},
      {"[\f]", "expected value at line 1 column 2"},
      {"[\xE2\x81\xA0]", "expected value at line 1 column 2"},
      {"\xC3\xA5", "expected value at line 1 column 1"},
      {"['single quote']", "expected value at line 1 column 2"},
      {"[<null>]", "expected value at line 1 column 2"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"[-Infinity]", "invalid number at line 1 column 3"},
      {"[0x1]", "expected `,` or `]` at line 1 column 3"},
      {"[012]", "invalid number at line 1 column 3"},
      {"[-012]", "invalid number at line 1 column 4"},
      {"[\"\\\xF0\x9F\x8C\x80\"]", "invalid escape at line 1 column 4"},
      {R"({a: "b"})", "key must be a string at line 1 column 2"},
      {R"({"x"::"b"})", "expected value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = parse_strict(c.text);
    // A text that is accepted ends the whole test here, since there would be no error to read
    // below.
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, "parse");
    EXPECT_EQ(plain.error().message, c.message);
    auto ordered = parse_strict_ordered(c.text);
    ASSERT_FALSE(ordered.has_value());
    // Both forms must give the same message and position, although they build different objects.
    EXPECT_EQ(ordered.error().message, c.message);
  }
}

TEST(StrictReader, AcceptsWhatSerdeAccepts) {
  // The deepest nesting allowed by default; one level more is refused in the table above.
  EXPECT_TRUE(parse_strict(nested_arrays(127)).has_value());
  // Builds 127 objects inside each other around a 0, showing that objects count towards the depth
  // just as arrays do.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"k":)";
  objects += "0" + std::string(127, '}');
  EXPECT_TRUE(parse_strict(objects).has_value());

  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":1}])").has_value());
  // Surrounding white space of all four kinds.
  auto spaced = parse_strict(" \t\r\n{\"a\" : [ 1 , 2 ] }\n\t ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, json({{"a", {1, 2}}}));

  auto strings = parse_strict(R"(["\u00e9\ud83d\ude00\/\u0000", "é😀"])");
  ASSERT_TRUE(strings.has_value());
  // The length has to be given because the text ends in a NUL: é takes 2 bytes, the emoji 4, the
  // slash 1 and the NUL 1, which makes 8.
  EXPECT_EQ((*strings)[0].get<std::string>(), std::string("é😀/\0", 8));
  EXPECT_EQ((*strings)[1].get<std::string>(), "é😀");
}

TEST(StrictReader, NumbersKeepTheirKinds) {
  // Each element sits at or near a point where the kind of number changes, and the checks below go
  // by index.
  auto v = parse_strict("[0, -0, 4294967296, -1, 2.0, 18446744073709551615, 18446744073709551616, "
                        "-9223372036854775808, -9223372036854775809, 1e-400]");
  ASSERT_TRUE(v.has_value());
  const json& a = *v;
  // A number without a minus sign is held as unsigned, even when it is small.
  EXPECT_TRUE(a[0].is_number_unsigned());
  // "-0" is a float, as serde_json reads it; the sign survives.
  ASSERT_TRUE(a[1].is_number_float());
  // Comparing with 0.0 would not do, as -0.0 equals it; the sign bit is what shows that the minus
  // was kept.
  EXPECT_TRUE(std::signbit(a[1].get<double>()));
  EXPECT_EQ(a[2].get<std::uint64_t>(), 4294967296u);
  EXPECT_TRUE(a[3].is_number_integer());
  EXPECT_TRUE(a[4].is_number_float());
  // The largest value kept as an integer; the next element is one more and turns into a float.
  EXPECT_EQ(a[5].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[6].is_number_float());  // beyond 64 bits
  EXPECT_EQ(a[7].get<std::int64_t>(), INT64_MIN);
  // One below the smallest signed 64-bit value, so again a float and not an error.
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_EQ(a[9].get<double>(), 0.0);  // underflow is zero, not an error
}

TEST(StrictReader, TrailingWhiteSpaceOption) {
  ParseOptions strict_end;
  // Concerns what comes after the value; the white space in front of it, tested two lines down, is
  // still taken.
  strict_end.allow_trailing_whitespace = false;
  EXPECT_TRUE(parse_strict("{}", strict_end).has_value());
  EXPECT_TRUE(parse_strict("  {}", strict_end).has_value());
  auto r = parse_strict("{} \n", strict_end);
  ASSERT_FALSE(r.has_value());
  // The fault lies at the first blank itself, column 3, since blanks are now trailing text.
  EXPECT_EQ(r.error().message, "trailing characters at line 1 column 3");
  // Other trailing text is still reported where it starts.
  r = parse_strict("{} x", strict_end);
  ASSERT_FALSE(r.has_value());
  // Column 4 is the x. The blank at column 3 is not blamed when something worse follows it.
  EXPECT_EQ(r.error().message, "trailing characters at line 1 column 4");
}

// A page's text: each lone surrogate, escaped or raw, is U+FFFD; pairs, escaped backslashes and
// every other fault are what the strict reader makes of them.
TEST(StrictReader, LoneSurrogatesOption) {
  ParseOptions lenient;
  lenient.lone_surrogates_as_replacement = true;
  // The UTF-8 bytes of U+FFFD, three of them, while the escape it replaces takes six bytes in the
  // text.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";
  struct Read {
    std::string text;
    json value;
  };
  const Read reads[] = {
      {R"("\ud83d")", fffd},
      {R"("299 units \ud83d")", "299 units " + fffd},
      {R"("\uD83Dx")", fffd + "x"},
      {R"("\ude00")", fffd},
      {R"("\ud83d\ude00")", grin},
      {R"("\ud83d\ud83d\ude00\ude00")", fffd + grin + fffd},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\\\ud83d")", "\\" + fffd},
      {R"("\"\ud83d")", "\"" + fffd},
      {"\"raw \xED\xA0\xBD\"", "raw " + fffd},
      {"\"\xED\xBF\xBF\"", fffd},
      {"\"\xED\xA0\xBD\xED\xB8\x80\"", fffd + fffd},  // a pair written as two raw halves
      {"\"\xED\x9F\xBF\"", "\xED\x9F\xBF"},           // U+D7FF, no surrogate
      {R"({"\ud83d":"x","t":["\udbff"]})", json{{fffd, "x"}, {"t", {fffd}}}},
      {R"({"title":"ok","n":[1,2.5,null]})", json{{"title", "ok"}, {"n", {1, 2.5, nullptr}}}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    auto plain = parse_strict(c.text, lenient);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(*plain, c.value);
    auto ordered = parse_strict_ordered(c.text, lenient);
    ASSERT_TRUE(ordered.has_value());
    // The ordered form is a different type, so it is written out and parsed again as plain json
    // before the comparison, which leaves member order out of it.
    EXPECT_EQ(json::parse(ordered->dump()), c.value);
  }
  const Refusal refusals[] = {
      {"\"\xED\xA0\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\xBDx\xff\"", "invalid unicode code point at line 1 column 7"},
      {R"(["\ud83d",x])", "expected value at line 1 column 11"},
      {"[\"\\ud83d\",\n \"\\ud83d\" x]", "expected `,` or `]` at line 2 column 11"},
      {R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud8)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud83d\u12G4")", "invalid escape at line 1 column 13"},
      {R"({"\ud83d":1,"\udbff":2})", "duplicate field `\xEF\xBF\xBD` at line 1 column 20"},
      // outside a string a surrogate is no text to mend
      {"\xED\xA0\xBD", "expected value at line 1 column 1"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    auto r = parse_strict(c.text, lenient);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // Without the option the lone ones are refused as before.
  EXPECT_EQ(parse_strict(R"("\ud83d")").error().message, "unexpected end of hex escape at line 1 column 8");
  // Without the option the three raw bytes are plain bad UTF-8, reported at the closing quote in
  // column 5.
  EXPECT_EQ(parse_strict("\"\xED\xA0\xBD\"").error().message, "invalid unicode code point at line 1 column 5");
}

TEST(StrictReader, DepthOption) {
  ParseOptions shallow;
  // Counts open containers of both types: an object holding an array is just within it.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_strict(R"({"a":[1]})", shallow).has_value());
  auto r = parse_strict(R"({"a":[{}]})", shallow);
  ASSERT_FALSE(r.has_value());
  // Column 7 is the opening brace of the third container, so the text is refused on entering it
  // and not after reading its contents.
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 7");
}

TEST(StrictReader, DuplicatesAllowedKeepTheLastValue) {
  ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto plain = parse_strict(R"({"a":1,"b":2,"a":{"c":3}})", lenient);
  ASSERT_TRUE(plain.has_value());
  // The later value replaces the earlier one completely, even though its type changes from a
  // number to an object.
  EXPECT_EQ(*plain, json({{"a", {{"c", 3}}}, {"b", 2}}));
  auto ordered = parse_strict_ordered(R"({"a":1,"b":2,"a":[3]})", lenient);
  ASSERT_TRUE(ordered.has_value());
  // Only the value is replaced: "a" keeps the place of its first appearance, ahead of "b".
  EXPECT_EQ(orrivel::json::dump_compact(*ordered), R"({"a":[3],"b":2})");
}

TEST(StrictReader, MapMembersKeepTheLastValueWhileRecordsRefuseRepeats) {
  ParseOptions maps;
  // Names members whose value is read as a map, where a repeated key is allowed and the last value
  // stands. The member may be at any depth, as the array in the next line shows.
  maps.last_wins_members = {"headers"};
  auto r = parse_strict(R"({"s":[{"headers":{"x":"1","x":"2"}}]})", maps);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The extra level of braces makes "s" an array with one object in it; a braced list of pairs
  // that begin with a string would be an object.
  EXPECT_EQ(*r, json({{"s", {{{"headers", {{"x", "2"}}}}}}}));
  auto ordered = parse_strict_ordered(R"({"headers":{"x":1,"x":{"y":1,"y":2}}})", maps);
  ASSERT_FALSE(ordered.has_value());  // the map's own values are records again
  // The leave to repeat covers the map's own keys and ends there. The second "y" is one level
  // further in and is refused at its closing quote, column 32.
  EXPECT_EQ(ordered.error().message, "duplicate field `y` at line 1 column 32");
  // Still refused are a repeat of the "headers" member itself, a repeat inside a member not named
  // in the option, and one in an object that is no member at all.
  for (const char* text : {R"({"headers":{},"headers":{}})", R"({"other":{"x":1,"x":2}})", R"([{"x":1,"x":2}])"})
    EXPECT_FALSE(parse_strict(text, maps).has_value()) << text;
}

TEST(StrictReader, RepeatedKeysOfTheOutermostObjectAreReportedWhenAllowed) {
  // Forty distinct keys, k0 to k39, and then k3 and k30 again.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("k3":0,"k30":0})";
  struct Case {
    std::string text;
    std::vector<std::string> repeated;
  };
  // Each repeat adds one entry, so a key seen three times is listed twice. Repeats inside "b" and
  // "c" are not listed, and an outermost array has no keys to report.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":1,"a":2},"a":2,"c":[{"c":1,"c":2}],"a":3})", {"a", "a"}},
      {R"({"a":1,"b":2})", {}},
      {R"([{"a":1,"a":2}])", {}},
      {many, {"k3", "k30"}},  // past the size where keys are indexed
  };
  for (const auto& c : cases) {
    for (bool ordered : {false, true}) {
      // A fresh list for every run, because the option holds only a pointer to it: the list must
      // outlive the parse, and a shared one could carry over entries from the run before.
      std::vector<std::string> repeated;
      ParseOptions lenient;
      lenient.refuse_duplicate_keys = false;
      lenient.repeated_keys = &repeated;
      // The two calls return different types, so each is reduced to whether it succeeded.
      bool ok = ordered ? parse_strict_ordered(c.text, lenient).has_value() : parse_strict(c.text, lenient).has_value();
      ASSERT_TRUE(ok) << c.text;
      EXPECT_EQ(repeated, c.repeated) << c.text << (ordered ? " (ordered)" : "");
    }
  }
}

TEST(StrictReader, OrderedKeepsMemberOrderAndFindsDuplicatesInLargeObjects) {
  auto small = parse_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(orrivel::json::dump_compact(*small), R"({"z":1,"a":{"y":2,"b":3}})");

  // Past the size where the reader switches from scanning to a key index.
  std::string big = "{";
  // Leaves a comma at the end, so the text is only complete once a last member is added, either a
  // new key or a repeated one.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = big + "\"last\":0}";
  auto parsed = parse_strict_ordered(ok);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 41u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  // An early key and the newest one, so that a lookup covering only part of the earlier keys would
  // be noticed.
  for (const char* repeated : {"k3", "k39"}) {
    auto dup = parse_strict_ordered(big + "\"" + repeated + "\":0}");
    ASSERT_FALSE(dup.has_value());
    // Compares the key and the line only; the column is left open here.
    EXPECT_TRUE(dup.error().message.starts_with(std::string("duplicate field `") + repeated + "` at line 1"))
        << dup.error().message;
  }
}

// The reader and its fault scanner must agree with nlohmann about which texts are JSON, and every
// refusal must carry one of serde_json's located messages, with the lone-surrogate option too.
// Mutations of a document that uses every token kind reach the scanner's many states.
TEST(StrictReader, MutatedTextsAgreeWithNlohmannAndAreLocated) {
  // Valid as it stands, so each refusal below comes from the edits.
  const std::string seed =
      R"({"a": [1, -2.5e3, true, false, null, "x\n\u00e9\ud83d\ude00"], "b": {"c": {}, "d": []}, "e": 0})";
  // Besides JSON's own signs it holds the two bytes of é and 0xFF. They are put in one at a time,
  // which also produces broken UTF-8.
  const std::string alphabet = "{}[]:,\"\\-+.0123456789eEtrufalsn \n\xC3\xA9\xFF";
  // serde_json's own texts only; nlohmann's ("parse error at line 1, column 3") would not match.
  const std::regex located(
      "(EOF while parsing (a value|a string|a list|an object)|expected (`:`|`,` or `\\]`|`,` or `\\}`|ident|value)|"
      "invalid (escape|number|unicode code point)|number out of range|control character .* found while parsing a "
      "string|key must be a string|lone leading surrogate in hex escape|trailing (comma|characters)|"
      "unexpected end of hex escape) at line [0-9]+ column [0-9]+");
  // The messages the strict reader gives for a lone escaped half; they mark the texts on which the
  // two readers may differ.
  const std::regex surrogate_fault("^(lone leading surrogate|unexpected end of hex escape)");
  ParseOptions lenient_options;
  lenient_options.lone_surrogates_as_replacement = true;
  // The seed is fixed, so each run makes the same texts and a failure can be repeated.
  std::mt19937 rng(20240611);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is fine for an insertion at the end; erasing and
      // replacing check for it and then leave the text alone.
      std::size_t pos = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (pos < text.size()) text.erase(pos, 1);
          break;
        case 1: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default:
          if (pos < text.size()) text[pos] = alphabet[rng() % alphabet.size()];
      }
    }
    auto ours = parse_strict(text);
    // The lenient reader differs only where the strict one met a lone surrogate first.
    auto lenient = parse_strict(text, lenient_options);
    // If the strict reader succeeded or failed for another reason, the lenient result must be
    // equal, message and position included. After a surrogate fault no comparison is made, as the
    // lenient reader goes on and may succeed or meet a later fault.
    if (ours || !std::regex_search(ours.error().message, surrogate_fault)) {
      EXPECT_EQ(lenient, ours) << text;
    }
    if (!ours) {
      const std::string& m = ours.error().message;
      // Also skips the verdict check at the end of the loop, where nlohmann would accept the text,
      // and leaves the text out of the count.
      if (m.starts_with("duplicate field")) continue;  // nlohmann keeps the last instead
      ++refused;
      // The whole message must match. The pattern has no recursion message, which three edits to
      // so shallow a document cannot cause.
      EXPECT_TRUE(std::regex_match(m, located)) << text << " -> " << m;
    }
    EXPECT_EQ(ours.has_value(), json::accept(text)) << text;
  }
  // Makes sure the edits really reach the refusals: if nearly all texts stayed valid, the checks
  // above would pass without testing much.
  EXPECT_GT(refused, 1000);
}

}  // namespace
