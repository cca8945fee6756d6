/*
 * Walks UTF-8 text one scalar at a time and builds trimming, validation, repair, counting, cutting
 * and quoting on that walk. decode_step is the shared core: it moves the caller's position forward
 * by at least one byte, so the loops over it end on any input, and it reports ill-formed bytes as
 * U+FFFD with a kind. Long ASCII stretches skip it through ascii_run. ICU supplies the character
 * properties and the non-ASCII lower-casing. Nothing is kept between calls, and functions that
 * return views point into the caller's bytes, which must outlive them.
 */
#include "bridge/text.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace orrivel::text {
namespace {

// A sequence is truncated when the input ends while its bytes so far are well formed, and invalid
// when a byte breaks it. Only utf8_error tells the two apart.
enum class StepKind : std::uint8_t { ok, invalid, truncated };

// The kind is needed beside the scalar because U+FFFD can also be properly encoded in the input as
// EF BF BD, which is ok and not an error.
struct Step {
  char32_t scalar;
  StepKind kind;
};

// One step of the decoder. The accepted second-byte ranges exclude overlong forms (E0 80..9F,
// F0 80..8F), surrogates (ED A0..BF) and values above U+10FFFF (F4 90..); rejecting at the first
// offending byte is what makes each replacement cover exactly one maximal subpart.
Step decode_step(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Read without a bounds check, so callers must ensure pos < s.size().
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return {b0, StepKind::ok};
  }
  int need = 0;
  char32_t cp = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it, for the second
  // byte only.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a character, so it is consumed
    // alone.
    ++pos;
    return {kReplacementCharacter, StepKind::invalid};
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= n) {
      pos = i;
      return {kReplacementCharacter, StepKind::truncated};
    }
    const unsigned char b = p[i];
    if (b < lo || b > hi) {
      // The offending byte is left unread because it may start a character: E2 82 41 gives one
      // U+FFFD for the first two bytes, then "A".
      pos = i;
      return {kReplacementCharacter, StepKind::invalid};
    }
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return {cp, StepKind::ok};
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Other space separators, such as the no-break space U+00A0, count as unprintable and so are
      // escaped.
      return c == U' ';
    default:
      return true;
  }
}

void append_debug_scalar(std::string& out, char32_t c, bool in_char_quotes) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"':
      out += in_char_quotes ? "\"" : "\\\"";
      return;
    case U'\'':
      out += in_char_quotes ? "\\'" : "'";
      return;
    default:
      break;
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

std::string quoted_some(std::string_view s) { return "Some(" + escape_debug(s) + ")"; }

}  // namespace

std::string to_lower_full(std::string_view utf8) {
  // ASCII text needs neither repair nor ICU.
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string clean = lossy_utf8(utf8);
  std::string out;
  out.reserve(clean.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale; nullptr would pick up the process default locale (Turkish rules).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())), sink,
                            nullptr, status);
  // Anything ICU wrote before failing is dropped; the caller gets the repaired text with its case
  // unchanged.
  if (U_FAILURE(status)) return clean;
  return out;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    const Step step = decode_step(utf8, next);
    if (step.kind != StepKind::ok || !is_white_space(step.scalar)) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead byte, looking at four bytes at most,
    // the longest form of a character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const Step step = decode_step(utf8, next);
    // The decoded character must end exactly at end. For the bytes 20 80 the step back lands on
    // the space, which decodes well but stops one byte short, so the stray 80 is kept and trimming
    // ends.
    if (step.kind != StepKind::ok || next != end || !is_white_space(step.scalar)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

namespace {

// The length of the run of ASCII bytes at `pos`, eight bytes at a time.
std::size_t ascii_run(std::string_view bytes, std::size_t pos) {
  const std::size_t start = pos;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (bytes.size() - pos >= 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because pos need not be aligned for a 64-bit
    // read.
    std::memcpy(&word, bytes.data() + pos, 8);
    // One of these eight bytes is not ASCII; the byte loop below finds which.
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos - start;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_run(bytes, pos);
    if (pos == bytes.size()) break;
    if (decode_step(bytes, pos).kind != StepKind::ok) return false;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const Step step = decode_step(bytes, pos);
    if (step.kind == StepKind::truncated) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    }
    if (step.kind == StepKind::invalid) {
      // At this point pos is just past the bad subpart, so "ab" followed by FF reports 1 bytes
      // from index 2.
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", pos - start, start);
    }
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD, and the string
  // grows further if needed.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const Step step = decode_step(bytes, pos);
    if (step.kind == StepKind::ok) {
      out.append(bytes.data() + start, pos - start);
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

char32_t decode_next(std::string_view bytes, std::size_t& pos) { return decode_step(bytes, pos).scalar; }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // The start of the current word; npos means the walk is between words, so a run of white space
  // adds no empty words.
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_next(s, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

void append_utf8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so the branches below only see values that have a UTF-8
  // form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+20AC the three bytes come out as E2, 82 and AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool has_control_chars(std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++pos;
      continue;
    }
    // C1 controls take two bytes in UTF-8, so they are judged after decoding; a lone byte 85 is
    // ill-formed and does not count as one.
    const char32_t c = decode_next(utf8, pos);
    if (c >= 0x80 && c <= 0x9F) return true;
  }
  return false;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t ascii = ascii_run(utf8, pos);
    pos += ascii;
    count += ascii;
    if (pos == utf8.size()) break;
    decode_step(utf8, pos);
    ++count;
  }
  return count;
}

std::string_view cut_scalars(std::string_view utf8, std::size_t max_scalars) {
  std::size_t pos = 0;
  // Counts ill-formed subparts as scalar_count does, so text counted above max_scalars is really
  // shortened here. telegram_text_parts uses the two together.
  for (std::size_t i = 0; i < max_scalars && pos < utf8.size(); ++i) decode_step(utf8, pos);
  return utf8.substr(0, pos);
}

std::string_view cut_bytes(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  // A character is at most four bytes, so at most three continuation bytes sit before a boundary.
  std::size_t end = max_bytes;
  // Looks at the first byte after the cut; a continuation byte there means the cut is inside a
  // character. Cutting "a€" at 3 bytes steps back to 2, then 1, and leaves "a".
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80; ++back) --end;
  return utf8.substr(0, end);
}

std::string escape_debug(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const unsigned char b = static_cast<unsigned char>(utf8[pos]);
    // Printable ASCII other than the double quote and the backslash is copied directly; the rest
    // goes through the escape rules.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    append_debug_scalar(out, decode_step(utf8, pos).scalar, false);
  }
  out += '"';
  return out;
}

std::string escape_debug_char(char32_t c) {
  std::string out = "'";
  append_debug_scalar(out, c, true);
  out += '\'';
  return out;
}

std::string debug_option(const std::optional<std::string_view>& value) {
  // An empty string that is present gives Some(""), which keeps it distinct from None.
  return value ? quoted_some(*value) : "None";
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? quoted_some(*value) : "None";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_hex_digits(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace orrivel::text
