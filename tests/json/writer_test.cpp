#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using orrivel::json::dump_compact;
using orrivel::json::dump_pretty;

TEST(Writer, FloatsInShortestSerdeForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.25, "-1.25"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_compact(json(c.value)), c.text);
    if (std::isfinite(c.value)) {
      // The text reads back as the same double.
      auto back = orrivel::json::parse_strict(c.text);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->get<double>(), c.value);
    }
  }
  EXPECT_EQ(dump_compact(json::array({-5, 18446744073709551615u, INT64_MIN})),
            "[-5,18446744073709551615,-9223372036854775808]");
}

TEST(Writer, Float32InShortestSerdeForm) {
  // The float's own shortest digits, not the widened double's; ryu lays a float out plainly up to
  // 13 digits before the point and 5 zeros after it.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},         {1.0f, "1.0"},           {-0.0f, "-0.0"},          {-2.5f, "-2.5"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"},    {16777216.0f, "16777216.0"}, {0.00001f, "0.00001"},
      {1.5e-6f, "0.0000015"}, {1e-7f, "1e-7"},        {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(orrivel::json::shortest_f32_text(value), text);
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtof(text, nullptr), value) << text;
    }
  }
}

TEST(Writer, StringEscapes) {
  const std::string in = "\"\\/\b\f\n\r\t\x01\x1f\x7f é€😀";
  EXPECT_EQ(dump_compact(json(in)), R"("\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f é€😀\"");
  EXPECT_EQ(dump_compact(json(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(Writer, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xff" "b", "a" + r + "b"},
      {"\xE2\x82", r},                            // truncated at the end
      {"\xE2\x82x", r + "x"},                     // truncated before ASCII
      {"\xC0\xAF", r + r},                        // overlong: each byte alone
      {"\xED\xA0\x80", r + r + r},                // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xEF\xBF\xBD", r},                        // U+FFFD itself is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(json(c.in)), "\"" + c.out + "\"");
    json keyed = json::object();
    keyed[c.in] = 1;
    EXPECT_EQ(dump_compact(keyed), "{\"" + c.out + "\":1}");
  }
}

TEST(Writer, KeysInByteOrderOrAsDeclared) {
  json sorted = {{"é", 1}, {"a", {{"z", 1}, {"B", 2}, {"_", 3}}}, {"B", 4}};
  EXPECT_EQ(dump_compact(sorted), R"({"B":4,"a":{"B":2,"_":3,"z":1},"é":1})");
  ordered_json declared;
  declared["z"] = 1;
  declared["a"] = ordered_json::object();
  declared["a"]["y"] = true;
  declared["a"]["b"] = nullptr;
  EXPECT_EQ(dump_compact(declared), R"({"z":1,"a":{"y":true,"b":null}})");
}

TEST(Writer, PrettyForm) {
  json value = {{"b", {{"d", json::array()}, {"c", json::object()}}}, {"a", {1, {{"x", nullptr}}, 2.5}}};
  EXPECT_EQ(dump_pretty(value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    },\n"
            "    2.5\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(json::object()), "{}");
  EXPECT_EQ(dump_pretty(json::array()), "[]");
  EXPECT_EQ(dump_pretty(json("x")), "\"x\"");
}

// Without floats the format is the one nlohmann also writes, so its dump is an oracle for the
// structure and the escapes over every ASCII byte.
TEST(Writer, MatchesNlohmannWhereTheFormatsAgree) {
  json value = json::object();
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii += static_cast<char>(c);
  value["ascii"] = all_ascii;
  value[all_ascii] = {{"nested", {json::array(), json::object(), {1, -2, true, false, nullptr}}}};
  value["unicode"] = "é€😀\u2028";
  for (int i = 0; i < 30; ++i) value["list"].push_back({{"k" + std::to_string(i), i}});
  EXPECT_EQ(dump_compact(value), value.dump());
  EXPECT_EQ(dump_pretty(value), value.dump(2));
  auto back = orrivel::json::parse_strict(dump_pretty(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
}

TEST(Writer, DeepValuesDoNotExhaustTheStack) {
  json value = 1;
  for (int i = 0; i < 200000; ++i) value = json::array({std::move(value)});
  std::string text = dump_compact(value);
  EXPECT_EQ(text.size(), 200000u * 2 + 1);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
