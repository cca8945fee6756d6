// Unicode helpers over UTF-8 text: case mapping, character properties, trimming, validation,
// lossy decoding, scalar counting and cutting, and the debug-quoted form of strings.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orrivel::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Full Unicode lower-casing in the root locale; the result may be longer than the input
// ("İ" becomes "i̇"). Invalid UTF-8 is first replaced as lossy_utf8 does.
std::string to_lower_full(std::string_view utf8);

// Only A-Z mapped to a-z; every other byte unchanged (protocol words, names and flags).
std::string ascii_lower(std::string_view text);
// Every byte an ASCII hexadecimal digit, either case (true for the empty text).
bool is_hex_digits(std::string_view text);

// The Unicode White_Space property. Its 25 characters are decided here without ICU (the tests
// hold this set against ICU's for every code point).
constexpr bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// A number by general category: Nd, Nl or No.
bool is_numeric(char32_t c);

// The text without White_Space characters at either end. An invalid byte is never white space.
std::string_view trim(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// nullopt for valid UTF-8; otherwise the decoder's error text, "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I" (the input ends inside a character).
std::optional<std::string> utf8_error(std::string_view bytes);

// Every ill-formed sequence is replaced by one U+FFFD per maximal subpart (Unicode's recommended
// practice, as Rust's String::from_utf8_lossy and the WHATWG decoder do).
std::string lossy_utf8(std::string_view bytes);

// Decodes the scalar at `pos` and moves `pos` past it. An ill-formed sequence yields U+FFFD and
// moves past its maximal subpart, so a walk with this function sees what lossy_utf8 produces.
// Requires pos < bytes.size().
char32_t decode_next(std::string_view bytes, std::size_t& pos);

// The words between runs of White_Space, in order, as views into `s`. An ill-formed byte decodes
// as U+FFFD, which is not white space, so it stays in its word.
std::vector<std::string_view> split_white_space(std::string_view s);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// True when any character is a C0 control (below U+0020), DEL or a C1 control (U+0080 to
// U+009F); false for the empty text. An ill-formed byte decodes as U+FFFD, which is none.
bool has_control_chars(std::string_view utf8);

// The number of Unicode scalar values; each ill-formed subpart counts as one, as in lossy_utf8.
std::size_t scalar_count(std::string_view utf8);

// The longest prefix of at most `max_scalars` scalar values; never splits a character.
std::string_view cut_scalars(std::string_view utf8, std::size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view cut_bytes(std::string_view utf8, std::size_t max_bytes);

// The debug-quoted form of a string: in double quotes; \" \\ \n \r \t \0 as backslash escapes;
// other control, format, separator (except the ASCII space), private-use, unassigned and
// combining (Grapheme_Extend) characters as \u{hex} in lower case without leading zeros;
// everything else as itself. Invalid UTF-8 is first replaced as lossy_utf8 does.
std::string escape_debug(std::string_view utf8);

// The debug-quoted form of one character: in single quotes, \' escaped, " kept as is, otherwise
// the same rules as escape_debug.
std::string escape_debug_char(char32_t c);

// Debug forms of optional values: Some(7), None, Some("a\u{1}").
template <std::integral T>
  requires(!std::same_as<std::remove_cv_t<T>, bool> && !std::same_as<std::remove_cv_t<T>, char>)
std::string debug_option(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + std::to_string(*value) + ")";
}
std::string debug_option(const std::optional<std::string_view>& value);
std::string debug_option(const std::optional<std::string>& value);

}  // namespace orrivel::text
