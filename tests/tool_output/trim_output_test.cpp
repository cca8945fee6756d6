// Trimming an oversize tool output to the envelope cap: which strings and arrays are cut, how much,
// and with which markers; and that measuring each piece once gives the same result as measuring
// the whole output again after every cut.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/output_envelope.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;
constexpr std::size_t kCap = kOutputEnvelopeCap;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// A long text that trimming may never cut: it already carries the tag (without the marker's space).
std::string uncuttable(std::size_t bytes) { return std::string(kTruncationTag) + std::string(bytes, 'u'); }

// The trimming rules read literally: every pass walks for its candidate and measures the whole
// output again. Quadratic, so only for fixtures of moderate size.
void naive_longest(json& v, json*& best) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (chars(s) >= 256 && s.find(kTruncationTag) == std::string::npos &&
        (best == nullptr || s.size() > best->get_ref<const std::string&>().size()))
      best = &v;
  } else if (v.is_structured()) {
    for (auto& e : v) naive_longest(e, best);
  }
}
void naive_largest(json& v, json*& best) {
  if (v.is_array() && (best == nullptr || v.size() > best->size())) {
    best = &v;
    return;
  }
  if (v.is_structured())
    for (auto& e : v) naive_largest(e, best);
}
json naive_trim(json v) {
  auto size = [&] { return orrivel::json::dump_compact(v).size(); };
  while (size() > kCap) {
    json* s = nullptr;
    naive_longest(v, s);
    if (s == nullptr) break;
    std::string& text = s->get_ref<std::string&>();
    const std::size_t c = chars(text), e = size() - kCap;
    std::size_t k = c > e + 128 ? c - (e + 128) : 0;
    k = std::max<std::size_t>(k, 128);
    if (k >= c) break;
    std::size_t bytes = 0, seen = 0;
    while (bytes < text.size() && (seen < k || (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)) {
      if ((static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80) ++seen;
      ++bytes;
    }
    text = text.substr(0, bytes) + text_truncation_marker(c - k);
  }
  for (int pass = 0; pass < 16 && size() > kCap; ++pass) {
    const std::size_t s = size();
    json* a = nullptr;
    naive_largest(v, a);
    if (a == nullptr || a->size() < 2) break;
    std::uint64_t p = 0;
    const json& last = a->back();
    if (last.is_string() && last.get_ref<const std::string&>().starts_with(kTruncationPrefix)) {
      p = std::stoull(last.get_ref<const std::string&>().substr(kTruncationPrefix.size()));
      a->erase(a->size() - 1);
    }
    const std::size_t n = a->size();
    const std::size_t w = std::max<std::size_t>(orrivel::json::dump_compact(*a).size() / n, 1);
    const std::size_t r = std::min((s - kCap) / w + n / 10 + 1, n - 1);
    for (std::size_t i = 0; i < r; ++i) a->erase(a->size() - 1);
    a->push_back(array_truncation_marker(p + r));
  }
  return v;
}

TEST(TrimOutputTest, AtTheCapNothingChangesAndOneByteMoreCutsTheLongString) {
  json at_cap = {{"t", std::string(kCap - 8, 'a')}};  // {"t":"…"} is 8 bytes of framing
  ASSERT_EQ(output_json_size(at_cap), kCap);
  EXPECT_EQ(trim_output_to_cap(at_cap), at_cap);

  json over = {{"t", std::string(kCap - 7, 'a')}};
  const json trimmed = trim_output_to_cap(over);
  const std::size_t c = kCap - 7, keep = c - (1 + 128);
  EXPECT_EQ(trimmed["t"], std::string(keep, 'a') + text_truncation_marker(c - keep));
  EXPECT_LE(output_json_size(trimmed), kCap);
  EXPECT_EQ(trimmed["t"].get<std::string>().substr(keep),
            "\n\u2026[truncated: 129 more characters. Re-read a window with offset and limit, or narrow the request.]");
}

TEST(TrimOutputTest, OnlyUnmarkedStringsOf256CharactersAndMoreAreCut) {
  // Members of 255 characters fill the output past the cap; one more member decides.
  auto fixture = [](const std::string& extra) {
    json o = json::object();
    for (int i = 0; i < 1100; ++i) o["f" + std::to_string(1000 + i)] = std::string(255, 'p');
    o["z"] = extra;
    return o;
  };
  struct Case {
    const char* name;
    std::string extra;
    bool cut;
  };
  const Case cases[] = {
      {"255 characters", std::string(255, 'x'), false},
      {"already marked", "done " + std::string(kTruncationTag) + std::string(300, 'x'), false},
      {"256 characters", std::string(256, 'x'), true},
      {"300 two-byte characters", repeat("\u00e9", 300), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json in = fixture(c.extra);
    ASSERT_GT(output_json_size(in), kCap);
    const json out = trim_output_to_cap(in);
    for (auto it = out.begin(); it != out.end(); ++it)
      if (it.key() != "z") {
        ASSERT_EQ(it.value(), in[it.key()]);
      }
    const std::string z = out["z"];
    if (!c.cut) {
      EXPECT_EQ(z, c.extra);
      EXPECT_EQ(check_output_envelope(*tools::find_local_tool("files.read"), "t", out).error().kind, "output_too_large");
      continue;
    }
    // Cut once to the 128-character floor, at a character boundary, counted in characters; the
    // output stays oversize and the cut text is not cut again.
    const std::size_t n = chars(c.extra);
    const std::string kept = c.extra.substr(0, c.extra.size() / n * 128);
    EXPECT_EQ(z, kept + text_truncation_marker(n - 128));
    EXPECT_GT(output_json_size(out), kCap);
  }
}

TEST(TrimOutputTest, TheStringWithMoreBytesIsCutFirstAndTiesGoToTheFirstMet) {
  // 200 bytes over the cap: one cut of a long text is always enough.
  const std::string wide = repeat("\u00e9", 300);  // 300 characters, 600 bytes
  const std::string narrow(500, 'n');              // 500 characters, 500 bytes
  struct Case {
    const char* name;
    json in;
    std::string cut_pointer;
  };
  // The padding string is the longest of all unless kept below 256 characters, so it holds
  // uncuttable text.
  auto pad = [](json o) {
    o["pad"] = uncuttable(0);
    return o;
  };
  Case cases[] = {
      {"bytes over characters", pad({{"a", narrow}, {"b", wide}}), "/b"},
      {"equal members: key order", pad({{"a", narrow}, {"b", narrow}}), "/a"},
      {"equal elements: array order", pad({{"list", {narrow, narrow}}}), "/list/0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    json in = c.in;
    in["pad"] = uncuttable(kCap + 200 - output_json_size(in));
    ASSERT_EQ(output_json_size(in), kCap + 200);
    const json out = trim_output_to_cap(in);
    const json::json_pointer cut(c.cut_pointer);
    EXPECT_NE(out[cut], in[cut]);
    EXPECT_TRUE(out[cut].get<std::string>().find(kTruncationPrefix) != std::string::npos);
    json rest = out;
    rest[cut] = in[cut];
    EXPECT_EQ(rest, in) << "only one string changes";
    EXPECT_LE(output_json_size(out), kCap);
  }
}

TEST(TrimOutputTest, ArrayCutsMergeMarkersKeepOneElementAndStopAfterSixteenPasses) {
  {
    // 90 entries after an earlier marker of 40, just over the cap: 0 + 90/10 + 1 = 10 go.
    json list, in;
    for (std::size_t len = 2800;; ++len) {
      list = json::array();
      for (int i = 0; i < 90; ++i) list.push_back(uncuttable(len));
      list.push_back(array_truncation_marker(40));
      in = {{"l", list}};
      if (output_json_size(in) > kCap) break;
    }
    const std::size_t width = orrivel::json::dump_compact(json(std::vector<json>(list.begin(), list.end() - 1))).size() / 90;
    const std::size_t over = output_json_size(in);
    ASSERT_GT(over, kCap);
    ASSERT_LT(over - kCap, width);
    const json out = trim_output_to_cap(in);
    ASSERT_EQ(out["l"].size(), 81u);
    EXPECT_EQ(out["l"].back(), "\u2026[truncated: 50 more entries omitted. Narrow the request.]");
    EXPECT_EQ(out["l"][79], list[79]);
  }
  {
    // A one-element array is never cut, however large.
    json in = {{"l", json::array({uncuttable(kCap)})}};
    EXPECT_EQ(trim_output_to_cap(in), in);
  }
  {
    // Twenty arrays of three large entries and a large text nothing may cut: each pass takes the
    // first array with the most entries down to one entry and a marker, and the 17th never runs.
    json in = {{"big", uncuttable(kCap)}};
    for (int i = 0; i < 20; ++i)
      in["a" + std::to_string(10 + i)] = json::array({uncuttable(5000), uncuttable(5000), uncuttable(5000)});
    const json out = trim_output_to_cap(in);
    for (int i = 0; i < 20; ++i) {
      const json& a = out["a" + std::to_string(10 + i)];
      if (i < 16) {
        ASSERT_EQ(a.size(), 2u) << i;
        EXPECT_EQ(a[1], array_truncation_marker(2));
      } else {
        EXPECT_EQ(a, in["a" + std::to_string(10 + i)]) << i;
      }
    }
    EXPECT_GT(output_json_size(out), kCap);
  }
  {
    // A marker that does not read as a number counts as 0.
    json list = json::array();
    for (int i = 0; i < 20; ++i) list.push_back(uncuttable(20'000));
    list.push_back("\u2026[truncated: lots more entries omitted.]");
    const json out = trim_output_to_cap({{"l", list}});
    ASSERT_LT(out["l"].size(), 20u);
    EXPECT_EQ(out["l"].back(), array_truncation_marker(20 - (out["l"].size() - 1)));
  }
}

TEST(TrimOutputTest, MeasuringEachPieceOnceMatchesRemeasuringTheWholeOutput) {
  // Nested objects and arrays of texts of 256 to 400 characters, some multi-byte, some escaped,
  // some already marked, a few marked arrays: enough to run both phases.
  json in = json::object();
  for (int g = 0; g < 8; ++g) {
    json group = json::array();
    for (int i = 0; i < 45 + 3 * g; ++i) {
      const int len = 256 + (i * 37 + g * 11) % 145;
      json item = {{"id", i}, {"n", -i}, {"f", i * 0.5}, {"pad", std::string(200, 'p')}, {"q", std::string(250, 'q')}};
      item["text"] = (i % 5 == 0) ? repeat("\u00e9", static_cast<std::size_t>(len))
                     : (i % 7 == 0) ? std::string(static_cast<std::size_t>(len), '"')
                                    : std::string(static_cast<std::size_t>(len), 'a' + g);
      if (i % 11 == 0) item["done"] = uncuttable(300);
      group.push_back(item);
    }
    if (g % 4 == 0) group.push_back(array_truncation_marker(7));
    in["g" + std::to_string(g)] = {{"items", group}, {"note", std::string(255, 'n')}};
  }
  ASSERT_GT(output_json_size(in), kCap);
  const json fast = trim_output_to_cap(in);
  EXPECT_EQ(fast, naive_trim(in));
  EXPECT_LE(output_json_size(fast), kCap);
  std::size_t items = 0;
  for (int g = 0; g < 8; ++g) items += fast["g" + std::to_string(g)]["items"].size();
  EXPECT_LT(items, 8u * 45 + 3 * 28 + 2) << "the array phase ran";
  EXPECT_GT(items, 8u) << "the array phase left entries";
}

TEST(TrimOutputTest, FortyThousandStringsOf300CharactersEndUnderTheCap) {
  json list = json::array();
  for (int i = 0; i < 40'000; ++i) list.push_back(std::string(300, static_cast<char>('a' + i % 26)));
  const json out = trim_output_to_cap({{"lines", list}});
  EXPECT_LE(output_json_size(out), kCap);
  const json& lines = out["lines"];
  ASSERT_GE(lines.size(), 2u);
  // Every text was cut to the floor before the array phase, then the tail went.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    ASSERT_EQ(lines[i], std::string(128, static_cast<char>('a' + i % 26)) + text_truncation_marker(172)) << i;
  const std::string marker = lines.back();
  EXPECT_EQ(marker, array_truncation_marker(40'000 - (lines.size() - 1)));
}

}  // namespace
}  // namespace orrivel::local_tool_broker
