/*
 * Checks Unicode lower-casing, character properties, trimming, UTF-8 decoding and debug-style
 * quoting from bridge/text.h, with malformed input mixed into many of the tables. One rule links
 * the tests: an ill-formed stretch of bytes becomes U+FFFD, and the decode walk, the scalar count
 * and the lossy text must agree on how many such stretches there are. kLossyCases states that rule
 * case by case, and the word-boundary test repeats the count at shifting offsets. Expected values
 * are literals, except for white space, which is also compared with ICU.
 */
#include "bridge/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace orrivel::text {
namespace {

using namespace std::string_view_literals;

TEST(ToLowerFull, MapsFullyInTheRootLocale) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Sigma depends on its position: the first one maps to U+03C3 and the one ending the word to
  // U+03C2, so mapping each character alone is not enough. The literal "A\xFF" "B" is split
  // because a hex escape would otherwise take the B as another digit.
  const Case cases[] = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"I", "i"},                            // root locale: no Turkish dotless i
      {"\u0130", "i\u0307"},                 // İ becomes two scalars, 2 bytes to 3
      {"\u023A", "\u2C65"},                  // Ⱥ: 2 bytes to 3
      {"\u1E9E", "\u00DF"},                  // capital sharp s
      {"\u00C0\u00C9\u00D6", "\u00E0\u00E9\u00F6"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
      {"\U00010400", "\U00010428"},          // Deseret, outside the BMP
      {"A\xFF" "B", "a\uFFFDb"},             // invalid byte replaced before mapping
      {"\xE2\x82", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(to_lower_full(c.in), c.out);
  }
}

TEST(Properties, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t white[] = {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                            U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'};
  // Several of these look like spaces or are invisible, such as U+200B and U+FEFF, but lack the
  // White_Space property.
  const char32_t not_white[] = {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\u2060', U'\x1C', U'\uFFFD'};
  // The cast makes a failure print the code point as a hexadecimal number.
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

// The property is decided without ICU; here it is held against ICU's for every code point.
TEST(Properties, WhiteSpaceAgreesWithIcuEverywhere) {
  // The range includes the surrogates, so the function must give an answer for values that are not
  // scalars too. ASSERT stops at the first mismatch instead of printing up to a million.
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
}

// The counting and validation skip ASCII eight bytes at a time: a multi-byte or malformed
// sequence at every place around a word boundary is counted as a walk of the decoder counts it.
TEST(ScalarCount, AgreesWithTheDecoderAroundWordBoundaries) {
  // The inserts cover two-, three- and four-byte characters, a byte that can never occur, two
  // truncated sequences and an encoded surrogate, which counts as three units.
  const std::string_view inserts[] = {"\u00e9", "\u20ac", "\U0001F600", "\xff", "\xe2\x82", "\xc3", "\xed\xa0\x80"};
  for (auto insert : inserts) {
    // Up to 17 leading bytes moves the insert across two eight-byte words. With before = 7 and
    // after = 1, the euro sign starts on the last byte of the first word and the expected count is
    // 7 + 1 + 1 = 9.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string s = std::string(before, 'a') + std::string(insert) + std::string(after, 'b');
        std::size_t steps = 0;
        // decode_next advances pos itself, so the loop header only counts the calls.
        for (std::size_t pos = 0; pos < s.size(); ++steps) decode_next(s, pos);
        EXPECT_EQ(scalar_count(s), steps) << before << "+" << after;
        // The yes-or-no check and the error report must not disagree about the same bytes.
        EXPECT_EQ(is_valid_utf8(s), !utf8_error(s).has_value()) << before << "+" << after;
      }
    }
  }
}

TEST(Properties, Alphabetic) {
  // U+0345 is a combining mark and still alphabetic, unlike U+0301 below. U+2160, a Roman numeral,
  // is alphabetic and also numeric in the next test, so the two properties overlap.
  const char32_t alpha[] = {U'a', U'Z', U'\u00C9', U'\u65E5', U'\u0345', U'\u2160', U'\U00010400'};
  const char32_t not_alpha[] = {U'1', U'_', U' ', U'\u0301', U'\u200B', U'\U0001F600'};
  for (char32_t c : alpha) EXPECT_TRUE(is_alphabetic(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_alpha) EXPECT_FALSE(is_alphabetic(c)) << std::hex << static_cast<std::uint32_t>(c);
}

// By general category, not by Numeric_Type: U+4E00 and U+5341 have a numeric value but are letters.
TEST(Properties, NumericIsTheNumberCategories) {
  // The list spans decimal digits of several scripts, letter-like numbers such as U+2160 and
  // U+3007, and other numbers such as one half and circled one.
  const char32_t numeric[] = {U'0', U'9', U'\u0663', U'\uFF10', U'\U0001D7CE', U'\u2160', U'\u3007', U'\u00BD', U'\u2460'};
  const char32_t not_numeric[] = {U'a', U'_', U' ', U'\u4E00', U'\u5341', U'\u00B1', U'\U0010FFFF'};
  for (char32_t c : numeric) EXPECT_TRUE(is_numeric(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_numeric) EXPECT_FALSE(is_numeric(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Spaces inside the text stay, as in "a  b". Trimming from the end has to respect character
  // boundaries: A0 is removed when C2 precedes it, since together they are U+00A0, but kept when
  // it stands alone.
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\u3000 a  b\u00A0\n", "a  b"},
      {"\u0085x\u2029", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\xC2 x", "\xC2 x"},                // invalid bytes are never white space
      {" \xC2", "\xC2"},
      {"x \xC2\xA0", "x"},
      {"x\xA0", "x\xA0"},                  // a lone continuation byte, not U+00A0
      {"\xE3\x80 x", "\xE3\x80 x"},         // truncated U+3000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim(c.in), c.out);
  }
  // Because the result points into the argument, the text must outlive it; two leading spaces put
  // the start at offset 2.
  const std::string_view owner = "  kept  ";
  EXPECT_EQ(trim(owner).data(), owner.data() + 2);  // a view into the input, not a copy
}

struct LossyCase {
  std::string_view in;
  std::string_view lossy;
  // Describes only the first fault in the input; std::nullopt marks valid text.
  std::optional<std::string_view> error;
};

// A fault covers the longest start of a well-formed sequence, or one byte if there is none. F0 9F
// 98 before x is one fault of three bytes, whereas F0 80 is two, since 80 may not follow F0.
// "Incomplete" is reserved for input that ends while the sequence could still be finished.
const LossyCase kLossyCases[] = {
    {"", "", std::nullopt},
    {"plain \u00E9\u20AC\U0001F600", "plain \u00E9\u20AC\U0001F600", std::nullopt},
    {"a\x80" "b", "a\uFFFDb", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"\xC0\xAF", "\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},              // overlong '/'
    {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
    {"\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
    {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"\xF8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"ok\xF0\x9F\x98", "ok\uFFFD", "incomplete utf-8 byte sequence from index 2"},              // truncated at end
    {"\xF0\x9F\x98x", "\uFFFDx", "invalid utf-8 sequence of 3 bytes from index 0"},
    {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC", "invalid utf-8 sequence of 2 bytes from index 0"},
    {"\xE2", "\uFFFD", "incomplete utf-8 byte sequence from index 0"},
    {"\xF0\x80", "\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},
    // The example of maximal subparts from the Unicode standard's chapter 3.
    {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd",
     "invalid utf-8 sequence of 3 bytes from index 1"},
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  for (const auto& c : kLossyCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.in), !c.error.has_value());
    EXPECT_EQ(utf8_error(c.in), c.error);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
    // Counting and the decode walk must see the same units as the lossy text.
    EXPECT_EQ(scalar_count(c.in), scalar_count(c.lossy));
    std::u32string walked;
    // Rebuilding the text from single decoded scalars must give the same result as the one-call
    // conversion.
    for (std::size_t pos = 0; pos < c.in.size();) walked += decode_next(c.in, pos);
    std::string rebuilt;
    for (char32_t s : walked) append_utf8(rebuilt, s);
    EXPECT_EQ(rebuilt, c.lossy);
  }
}

TEST(Utf8, DecodeAndEncodeAtEncodingBoundaries) {
  // Each pair of neighbours marks a change of encoded length, except D7FF and E000, which enclose
  // the surrogate range.
  const char32_t scalars[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  // Runs parallel to scalars, so both arrays must be edited together.
  const std::size_t lengths[] = {1, 1, 2, 2, 3, 3, 3, 3, 4, 4};
  for (std::size_t i = 0; i < std::size(scalars); ++i) {
    std::string bytes;
    append_utf8(bytes, scalars[i]);
    EXPECT_EQ(bytes.size(), lengths[i]);
    std::size_t pos = 0;
    EXPECT_EQ(decode_next(bytes, pos), scalars[i]);
    EXPECT_EQ(pos, bytes.size());
  }
  // Surrogates and values above 10FFFF have no UTF-8 form, and appending one writes the
  // replacement character instead.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string bytes;
    append_utf8(bytes, bad);
    EXPECT_EQ(bytes, "\uFFFD");
  }
}

TEST(Utf8, CountsAndCutsNeverSplitACharacter) {
  const std::string_view mixed = "a\u00E9\u20AC\U0001F600";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(scalar_count(mixed), 4u);
  EXPECT_EQ(scalar_count(""), 0u);

  // The index is the limit in scalars; the second mixed shows that a limit beyond the end returns
  // everything.
  const std::string_view by_scalars[] = {"", "a", "a\u00E9", "a\u00E9\u20AC", mixed, mixed};
  for (std::size_t n = 0; n < std::size(by_scalars); ++n) EXPECT_EQ(cut_scalars(mixed, n), by_scalars[n]) << n;

  // The index is the limit in bytes. With n = 2 just "a" fits, because é occupies bytes 1 and 2
  // and needs a limit of 3.
  const std::string_view by_bytes[] = {"", "a", "a", "a\u00E9", "a\u00E9", "a\u00E9", "a\u00E9\u20AC",
                                       "a\u00E9\u20AC", "a\u00E9\u20AC", "a\u00E9\u20AC", mixed, mixed};
  for (std::size_t n = 0; n < std::size(by_bytes); ++n) EXPECT_EQ(cut_bytes(mixed, n), by_bytes[n]) << n;

  // A combining mark is its own scalar: cutting keeps the base letter and drops the mark.
  EXPECT_EQ(cut_scalars("e\u0301x", 1), "e");
}

TEST(EscapeDebug, QuotesLikeTheDebugFormOfAString) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"0a1b", R"("0a1b")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0"sv, R"("\0")"},
      {"a\x01", R"("a\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"\u00A0|\u3000", R"("\u{a0}|\u{3000}")"},  // separators other than the ASCII space
      {"\u200B\u00AD\uFEFF", R"("\u{200b}\u{ad}\u{feff}")"},
      {"\u2028", R"("\u{2028}")"},
      {"e\u0301", R"("e\u{301}")"},               // combining marks are escaped
      {"\uE000\U0010FFFF", R"("\u{e000}\u{10ffff}")"},
      {"\u00E9 \u65E5\u672C \U0001F600 \u2014", "\"\u00E9 \u65E5\u672C \U0001F600 \u2014\""},
      {"bad\xFF", "\"bad\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(escape_debug(c.in), c.out);
  }
}

TEST(EscapeDebug, CharacterFormEscapesTheSingleQuote) {
  // The roles of the quotes swap compared with the string form: here ' is escaped and " is left
  // alone.
  EXPECT_EQ(escape_debug_char(U'a'), "'a'");
  EXPECT_EQ(escape_debug_char(U'\''), R"('\'')");
  EXPECT_EQ(escape_debug_char(U'"'), R"('"')");
  EXPECT_EQ(escape_debug_char(U'\\'), R"('\\')");
  EXPECT_EQ(escape_debug_char(U'\0'), R"('\0')");
  EXPECT_EQ(escape_debug_char(U'\u200B'), R"('\u{200b}')");
  EXPECT_EQ(escape_debug_char(U'\u00E9'), "'\u00E9'");
}

TEST(EscapeDebug, OptionalValues) {
  // Numbers appear bare, while strings are quoted and escaped as in escape_debug; the largest
  // std::uint64_t must not pass through a signed type.
  EXPECT_EQ(debug_option(std::optional<int>(7)), "Some(7)");
  EXPECT_EQ(debug_option(std::optional<int>()), "None");
  EXPECT_EQ(debug_option(std::optional<std::int64_t>(-1)), "Some(-1)");
  EXPECT_EQ(debug_option(std::optional<std::uint64_t>(UINT64_MAX)), "Some(18446744073709551615)");
  EXPECT_EQ(debug_option(std::optional<std::string>("a\x01")), R"(Some("a\u{1}"))");
  EXPECT_EQ(debug_option(std::optional<std::string>("0.3.1")), R"(Some("0.3.1"))");
  EXPECT_EQ(debug_option(std::optional<std::string_view>()), "None");
}

}  // namespace
}  // namespace orrivel::text
