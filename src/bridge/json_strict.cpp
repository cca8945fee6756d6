/*
 * Reads JSON text into nlohmann documents with serde_json's error wording, writes documents in its
 * layout, and takes typed fields out of them. parse_document drives nlohmann's SAX parser into
 * Builder, which makes the tree and stops at duplicate keys or excess depth. After a refusal,
 * Scanner walks the same text to find the message and position. The two are joined by a count of
 * objects, arrays and keys, so both must count the same events in the same order. The field
 * readers work on finished documents and report failures as error records.
 */
#include "bridge/json_strict.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "bridge/text.h"

namespace orrivel::json {
namespace {

// ---------------------------------------------------------------------------------------------
// Fault location.
//
// nlohmann's parser decides whether a text is accepted; its messages and positions are its own.
// When it refuses a text, the scanner below walks the text again with serde_json's grammar to
// find the same fault and report it with serde_json's wording and position. The two grammars
// accept the same language (RFC 8259, no byte order mark), so the first fault is the same one.
// The scanner also finds the position of the n-th container or key event, which is where the
// builder stopped for a duplicate key or excess depth.

enum class Code {
  // The codes beginning with eof say what was being read when the text ran out.
  eof_value,
  eof_string,
  eof_list,
  eof_object,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  // Covers both wrong halves: a trailing surrogate with none before it, and a leading one followed
  // by an escape that is not a trailing surrogate.
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  // A leading surrogate escape that is not followed by a backslash and a "u".
  unexpected_end_of_hex_escape,
};

const char* code_text(Code code) {
  // There is no default case, so a compiler can warn when a new Code has no text here.
  switch (code) {
    case Code::eof_value: return "EOF while parsing a value";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_ident: return "expected ident";
    case Code::expected_value: return "expected value";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode: return "invalid unicode code point";
    case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_string: return "key must be a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
  }
  return "invalid JSON";
}

// serde_json's position of a byte index: the line is 1 + the line feeds before the line's
// start, the column the number of bytes from the line's start up to the index.
std::string located(std::string_view message, std::string_view text, std::size_t index) {
  std::string_view before = text.substr(0, index);
  std::size_t last_lf = before.rfind('\n');
  std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i)
    if (text[i] == '\n') ++line;
  return fmt::format("{} at line {} column {}", message, line, index - line_start);
}

struct Stop {
  bool fault = false;  // a fault in the text; otherwise the target event was reached
  // Meaningful only when fault is true; a stop at an event fills it with a placeholder.
  Code code = Code::expected_value;
  std::size_t at = 0;  // the index whose position is reported
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit; callers test for it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A state machine over the text that keeps open containers in a vector, so deep nesting uses heap
// memory and not the call stack. The read position and the event count only move forward and are
// not reset, so one Scanner serves one run.
class Scanner {
 public:
  // target_event 0 scans for a fault only; n > 0 stops at the n-th object, array or key.
  Scanner(std::string_view text, std::size_t target_event) : s_(text), target_(target_event) {}

  // No value means the whole text was accepted without reaching a target event. Otherwise the Stop
  // is either the first fault or the event asked for, whichever comes first in the text.
  std::optional<Stop> run() {
    std::vector<char> open;  // '[' or '{' for each open container
    // True from the opening of a container until its first element, so that a comma there is not
    // taken as a separator: "[,1]" goes on to the value step and fails with "expected value" at
    // the comma.
    bool first = false;
    enum class Step { value, seq, map, after };
    Step step = Step::value;
    for (;;) {
      switch (step) {
        case Step::value: {
          skip_ws();
          if (eof()) return peek_fault(Code::eof_value);
          char c = s_[i_];
          // The first letter decides the word; ident then demands the remaining letters.
          if (c == 'n' || c == 't' || c == 'f') {
            ++i_;
            if (auto stop = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return stop;
            step = Step::after;
          } else if (c == '-' || is_digit(c)) {
            // Kept at the minus sign, because the conversion at the end of number needs the whole
            // signed text.
            std::size_t start = i_;
            if (c == '-') ++i_;
            if (auto stop = number(start)) return stop;
            step = Step::after;
          } else if (c == '"') {
            ++i_;
            if (auto stop = string()) return stop;
            step = Step::after;
          } else if (c == '[' || c == '{') {
            // Counted as Builder counts in start_object and start_array, before anything inside
            // the container is read. The position given is the bracket's own column.
            if (event()) return Stop{false, Code::expected_value, i_ + 1};
            ++i_;
            open.push_back(c);
            first = true;
            step = c == '[' ? Step::seq : Step::map;
          } else {
            return peek_fault(Code::expected_value);
          }
          break;
        }
        case Step::seq: {
          skip_ws();
          if (eof()) return peek_fault(Code::eof_list);
          char c = s_[i_];
          if (c == ']') {
            ++i_;
            open.pop_back();
            step = Step::after;
            break;
          }
          // After a comma, the next byte is looked at here so that "[1,]" reports a trailing
          // comma; left to the value step it would be "expected value".
          if (c == ',' && !first) {
            ++i_;
            skip_ws();
            if (eof()) return peek_fault(Code::eof_value);
            if (s_[i_] == ']') return peek_fault(Code::trailing_comma);
          } else if (!first) {
            return peek_fault(Code::expected_list_comma_or_end);
          }
          first = false;
          step = Step::value;
          break;
        }
        case Step::map: {
          skip_ws();
          if (eof()) return peek_fault(Code::eof_object);
          char c = s_[i_];
          if (c == '}') {
            ++i_;
            open.pop_back();
            step = Step::after;
            break;
          }
          if (c == ',' && !first) {
            ++i_;
            skip_ws();
            if (eof()) return peek_fault(Code::eof_value);
            // c must be read again, since the tests below concern the byte after the comma.
            c = s_[i_];
          } else if (!first) {
            return peek_fault(Code::expected_object_comma_or_end);
          }
          first = false;
          // Reached only after a comma, because a closing brace in any other place was taken by
          // the test above.
          if (c == '}') return peek_fault(Code::trailing_comma);
          if (c != '"') return peek_fault(Code::key_must_be_string);
          ++i_;
          if (auto stop = string()) return stop;
          // Counted once the key's closing quote has been read, as nlohmann reports a key after
          // lexing all of it. A fault inside the key is therefore returned before the event.
          if (event()) {
            // serde_json reports a duplicate after skipping the white space that follows the key.
            std::size_t j = i_;
            while (j < s_.size() && is_ws(s_[j])) ++j;
            return Stop{false, Code::expected_value, j};
          }
          skip_ws();
          if (eof()) return peek_fault(Code::eof_object);
          if (s_[i_] != ':') return peek_fault(Code::expected_colon);
          ++i_;
          step = Step::value;
          break;
        }
        case Step::after: {
          // With no container open the value was the document itself, and only white space may
          // follow it.
          if (open.empty()) {
            skip_ws();
            if (!eof()) return peek_fault(Code::trailing_characters);
            return std::nullopt;
          }
          // One flag serves all levels. A container that has just closed was an element of its
          // parent, so the parent is past its first element. Without this reset, the empty inner
          // array in "[[],1]" would leave the flag true and the comma would be refused.
          first = false;
          step = open.back() == '[' ? Step::seq : Step::map;
          break;
        }
      }
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  // With target 0 the count is not touched and the scan runs on to a fault or the end.
  bool event() { return target_ != 0 && ++events_ == target_; }
  // serde_json's two positions: at the byte last consumed, or at the byte peeked at.
  Stop fault(Code code) const { return Stop{true, code, i_}; }
  // The clamp puts a fault at the end of the text on its last byte: "[1" has length 2 and reports
  // column 2, not 3.
  Stop peek_fault(Code code) const { return Stop{true, code, std::min(s_.size(), i_ + 1)}; }

  // Matches the rest of true, false or null. "nul" ends too early and gives eof_value; "nulx"
  // gives expected_ident at column 4, the byte just consumed.
  std::optional<Stop> ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (eof()) return fault(Code::eof_value);
      if (s_[i_++] != *p) return fault(Code::expected_ident);
    }
    return std::nullopt;
  }

  // `start` is where the number's text begins (at its minus sign, if any); i_ is at the byte
  // after the sign.
  std::optional<Stop> number(std::size_t start) {
    if (eof()) return fault(Code::eof_value);
    char c = s_[i_++];
    bool nonzero = false;
    if (c == '0') {
      // JSON allows no digit after a leading zero: "01" stops at its second byte.
      if (!eof() && is_digit(s_[i_])) return peek_fault(Code::invalid_number);
    } else if (c >= '1' && c <= '9') {
      nonzero = true;
      while (!eof() && is_digit(s_[i_])) ++i_;
    } else {
      return fault(Code::invalid_number);
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      // Besides counting digits, this notes whether any is not zero. That decides below if a huge
      // exponent means an infinite value or plain zero.
      for (; !eof() && is_digit(s_[i_]); ++i_, ++digits)
        if (s_[i_] != '0') nonzero = true;
      // A point needs at least one digit after it: "1." at the end of the text gives eof_value,
      // "1.x" gives invalid_number.
      if (digits == 0) return eof() ? peek_fault(Code::eof_value) : peek_fault(Code::invalid_number);
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      bool positive_exp = true;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
      if (eof()) return fault(Code::eof_value);
      char d = s_[i_++];
      if (!is_digit(d)) return fault(Code::invalid_number);
      // Held in 64 bits, so the step past the 32-bit limit can be computed and compared without
      // overflowing.
      std::int64_t exp = d - '0';
      while (!eof() && is_digit(s_[i_])) {
        exp = exp * 10 + (s_[i_++] - '0');
        if (exp > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: infinite unless the value is zero or tends to zero.
          if (nonzero && positive_exp) return fault(Code::number_out_of_range);
          while (!eof() && is_digit(s_[i_])) ++i_;
          return std::nullopt;
        }
      }
    }
    double value = 0;
    // from_chars reports the same range error for a value too large and one too small. Only the
    // first is a fault, so overflows tells them apart: "1e400" is refused, "1e-400" is accepted.
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range && overflows(s_.substr(start, i_ - start)))
      return fault(Code::number_out_of_range);
    return std::nullopt;
  }

  // Tells an overflow from an underflow (which reads as zero) by the decimal magnitude of the
  // leading significant digit; the two are hundreds of orders apart, so the estimate suffices.
  static bool overflows(std::string_view lexeme) {
    std::size_t i = lexeme.starts_with('-') ? 1 : 0;
    std::int64_t int_digits = 0, leading_fraction_zeros = 0;
    bool significant = false, after_point = false;
    for (; i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E'; ++i) {
      char c = lexeme[i];
      if (c == '.') {
        after_point = true;
      } else if (!after_point) {
        // Zeros before the first significant digit add nothing to the magnitude, so the lone 0 of
        // "0.5" is not counted.
        if (c != '0' || significant) {
          significant = true;
          ++int_digits;
        }
      } else if (!significant) {
        if (c != '0') significant = true;
        else ++leading_fraction_zeros;
      }
    }
    std::int64_t exp = 0;
    if (i < lexeme.size()) {
      ++i;
      bool negative = false;
      if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
      // The cap keeps the exponent from overflowing however many digits are given; the sign of the
      // sum below stays right for texts of ordinary length.
      for (; i < lexeme.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (lexeme[i] - '0'), 1'000'000'000);
      if (negative) exp = -exp;
    }
    // The magnitude is the place of the leading digit relative to the point. "1e400" gives 1 + 400
    // = 401, an overflow; "0.001e400" gives -2 + 400 = 398, also one; "1e-400" gives 1 - 400 =
    // -399, an underflow.
    std::int64_t magnitude = int_digits > 0 ? int_digits : -leading_fraction_zeros;
    return significant && magnitude + exp > 0;
  }

  // After the opening quote.
  std::optional<Stop> string() {
    std::size_t start = i_;
    for (;;) {
      if (eof()) return fault(Code::eof_string);
      // Unsigned, because where char is signed a byte of 0x80 or more would be negative and pass
      // for a control character below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        std::string_view raw = s_.substr(start, i_ - start);
        ++i_;
        // Escapes are ASCII and decode to whole characters, so the raw bytes are valid UTF-8
        // exactly when the decoded string is.
        if (!text::is_valid_utf8(raw)) return fault(Code::invalid_unicode);
        return std::nullopt;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return fault(Code::eof_string);
        char e = s_[i_++];
        // The simple escapes need no further bytes; only "u" has digits to read.
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u':
            if (auto stop = unicode_escape()) return stop;
            break;
          default: return fault(Code::invalid_escape);
        }
        continue;
      }
      // Consumed before the test, so a control character is reported at its own column. A raw line
      // feed is counted as ending its line, and so reports column 0 of the next one.
      ++i_;
      if (c < 0x20) return fault(Code::control_character);
    }
  }

  std::optional<Stop> hex4(unsigned& out) {
    // i_ is at most the size here, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fault(Code::eof_string);
    }
    unsigned v = 0;
    bool ok = true;
    // All four bytes are taken before the verdict, so a bad digit anywhere among them is reported
    // at the position after the fourth.
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_ + k]);
      if (h < 0) ok = false;
      v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fault(Code::invalid_escape);
    out = v;
    return std::nullopt;
  }

  std::optional<Stop> unicode_escape() {
    unsigned n1 = 0;
    if (auto stop = hex4(n1)) return stop;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fault(Code::lone_leading_surrogate);
    // A unit outside the surrogate range is a whole character by itself and needs no partner.
    if (n1 < 0xD800 || n1 > 0xDBFF) return std::nullopt;
    for (char expected : {'\\', 'u'}) {
      if (eof()) return fault(Code::eof_string);
      if (s_[i_++] != expected) return fault(Code::unexpected_end_of_hex_escape);
    }
    unsigned n2 = 0;
    if (auto stop = hex4(n2)) return stop;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fault(Code::lone_leading_surrogate);
    return std::nullopt;
  }

  std::string_view s_;
  // The next byte not yet consumed.
  std::size_t i_ = 0;
  std::size_t target_ = 0;
  std::size_t events_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The DOM builder fed by nlohmann's SAX parser.

enum class BuildStop { none, syntax, duplicate, depth };

// Objects of ordered_json are a vector searched linearly, so a large object is indexed by a set
// of its keys once it passes this size; below it a scan is cheaper.
constexpr std::size_t kLinearKeyLimit = 16;

// Takes nlohmann's parse events and builds the document straight into root. A callback that
// returns false ends the parse, and stop() then tells why. The stack holds the addresses of the
// open containers, and member_ the slot that the last key made for its value. Root and options are
// held by reference and must outlive the builder.
template <Document J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;

  Builder(J& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  // Only "-0" reaches here as zero (a number without a sign comes as unsigned); serde_json
  // reads it as the float -0.0.
  bool number_integer(number_integer_t v) { return v == 0 ? put(-0.0) : put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  // Moves the text out of the parser's buffer, which nlohmann permits for this callback.
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return false; }  // never produced from JSON text

  bool start_object(std::size_t) {
    // Counted before the depth check, so a refused container is included and the scanner stops at
    // that very bracket.
    ++events_;
    if (!enter()) return false;
    const bool member_value = !stack_.empty() && stack_.back()->is_object();
    // The leniency covers just the object that is the named member's own value. An object inside
    // an array there, or under a further key, is judged by its own position. This must be worked
    // out before the push, while the stack still ends at the parent.
    last_wins_.push_back(member_value && is_last_wins_member(last_key_));
    stack_.push_back(place(J::value_t::object));
    if constexpr (std::same_as<J, nlohmann::ordered_json>) {
      // Key sets belong to a depth, not to an object, and are reused by later objects at that
      // depth. Without the clear, a key of an earlier sibling would look like a duplicate.
      if (key_sets_.size() < stack_.size()) key_sets_.resize(stack_.size());
      key_sets_[stack_.size() - 1].clear();
    }
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    last_wins_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    ++events_;
    if (!enter()) return false;
    // Arrays push nothing on last_wins_, so its last entry belongs to the innermost open object.
    // end_array accordingly pops just the one stack.
    stack_.push_back(place(J::value_t::array));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(string_t& k) {
    ++events_;
    // Copied before k is moved away below; start_object reads it if the member's value is an
    // object.
    if (!options_.last_wins_members.empty()) last_key_ = k;
    const bool refuse = options_.refuse_duplicate_keys && !last_wins_.back();
    auto& object = stack_.back()->template get_ref<object_t&>();
    if constexpr (std::same_as<J, nlohmann::json>) {
      auto [it, inserted] = object.emplace(std::move(k), nullptr);
      if (!inserted) {
        // The stored key is used in the messages because k may have been moved from even though
        // nothing was inserted.
        if (refuse) return duplicate(it->first);
        note_repeated(it->first);
        // The old value is dropped now, and place fills the slot with the new one.
        it->second = nullptr;
      }
      member_ = &it->second;
    } else {
      // The set for this depth stays empty while the object is small. Once 16 members exist, the
      // next key first loads those names and then adds itself; after that each key costs one
      // insertion. A failed insertion means a repeat, and only then is the vector searched for its
      // slot.
      auto& keys = key_sets_[stack_.size() - 1];
      J* existing = nullptr;
      if (object.size() < kLinearKeyLimit) {
        for (auto& [name, value] : object)
          if (name == k) existing = &value;
      } else {
        if (keys.empty())
          for (auto& member : object) keys.insert(member.first);
        // Inserts a copy, since k itself is still needed for the member appended below.
        if (!keys.insert(k).second)
          for (auto& [name, value] : object)
            if (name == k) existing = &value;
      }
      if (existing) {
        if (refuse) return duplicate(k);
        note_repeated(k);
        *existing = nullptr;
        member_ = existing;
        return true;
      }
      // Appends without ordered_map's own linear search; uniqueness was checked above.
      auto& members = static_cast<typename object_t::Container&>(object);
      members.emplace_back(std::move(k), nullptr);
      // Taken after the append, which may have moved the earlier members to new storage.
      member_ = &members.back().second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    stop_ = BuildStop::syntax;
    // Kept as a fallback; syntax_message prefers the scanner's wording.
    detail_ = ex.what();
    return false;
  }

  BuildStop stop() const { return stop_; }
  std::size_t events() const { return events_; }
  const std::string& detail() const { return detail_; }

 private:
  bool enter() {
    // With max_depth 2, "[[" is let in and a third open bracket is refused: two containers on the
    // stack plus the new one exceed the limit.
    if (stack_.size() + 1 > options_.max_depth) {
      stop_ = BuildStop::depth;
      return false;
    }
    return true;
  }
  bool is_last_wins_member(const std::string& k) const {
    for (auto name : options_.last_wins_members)
      if (name == k) return true;
    return false;
  }
  void note_repeated(const std::string& k) {
    // Records repeats in the outermost object only, where the stack holds just the root. A key
    // given three times is recorded twice. The list is optional and may be null.
    if (options_.repeated_keys && stack_.size() == 1) options_.repeated_keys->push_back(k);
  }
  bool duplicate(const std::string& k) {
    stop_ = BuildStop::duplicate;
    detail_ = k;
    return false;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // Places a value where the document expects the next one and returns its address. Addresses
  // stay valid while they are on the stack: a container only grows after its last child closed.
  template <class V>
  J* place(V&& v) {
    // An empty stack means the value is the document itself.
    if (stack_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J* parent = stack_.back();
    // An array takes the value as its next element; an object has its slot already, made by key().
    if (parent->is_array()) {
      auto& items = parent->template get_ref<typename J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = J(std::forward<V>(v));
    return member_;
  }

  J& root_;
  const ParseOptions& options_;
  // Open containers, the root first; the last one receives the next value.
  std::vector<J*> stack_;
  // Indexed by depth and used for ordered documents only, as a plain json object finds its keys
  // through its own map.
  std::vector<std::unordered_set<std::string>> key_sets_;
  // Points into the innermost open object, and is valid from a key to its value.
  J* member_ = nullptr;
  std::vector<bool> last_wins_;  // per open object: repeated keys keep the last value
  std::string last_key_;         // kept only while some member is last-wins
  BuildStop stop_ = BuildStop::none;
  std::size_t events_ = 0;
  std::string detail_;
};

// Scans with target 0, so a Stop that comes back is a fault.
std::string syntax_message(std::string_view text, const std::string& fallback) {
  if (auto stop = Scanner(text, 0).run(); stop && stop->fault) return located(code_text(stop->code), text, stop->at);
  // Not expected: the two grammars agree. nlohmann's own text is still better than none.
  return fallback.empty() ? std::string("invalid JSON") : fallback;
}

// ---------------------------------------------------------------------------------------------
// Lone surrogates read as U+FFFD (the lenient option).
//
// nlohmann's lexer refuses a lone surrogate before the builder sees its string, so the text is
// rewritten first. Each replacement is as long as what it replaces ("\ud83d" by "\ufffd", ED A0 80
// by EF BF BD), so any other fault keeps its line and column.

bool hex4_at(std::string_view s, std::size_t at, unsigned& value) {
  // The first test keeps the subtraction from wrapping. When the result is false, value may be
  // partly filled and must not be used.
  if (at > s.size() || s.size() - at < 4) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[at + k]);
    if (h < 0) return false;
    value = value * 16 + static_cast<unsigned>(h);
  }
  return true;
}

bool is_surrogate_unit(unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The rewritten text, or none when it holds no lone surrogate. Only strings are looked into;
// escapes are taken in order, so the "ud83d" after an escaped backslash is plain text.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  // The copy is made at the first replacement, so a text without lone surrogates costs no
  // allocation. Because lengths match, an index into text is also right for the copy.
  const auto patch = [&](std::size_t at, std::string_view with) {
    if (!out) out.emplace(text);
    out->replace(at, with.size(), with);
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // An escaped quote does not get here, since the escape branch steps over it; each quote seen
    // therefore opens or closes a string.
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      ++i;
      continue;
    }
    if (c == '\\') {
      unsigned unit = 0;
      if (i + 1 < text.size() && text[i + 1] == 'u' && hex4_at(text, i + 2, unit) && is_surrogate_unit(unit)) {
        unsigned low = 0;
        const bool paired = unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                            hex4_at(text, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF;
        if (paired) {
          // Two escapes of six bytes each, kept as they are.
          i += 12;
          continue;
        }
        patch(i, "\\ufffd");
        i += 6;
        continue;
      }
      // This may step past the end of a text cut off after a backslash; the loop condition then
      // ends the walk.
      i += 2;  // any other escape, left to the reader
      continue;
    }
    // In UTF-8 layout the bytes ED, A0 to BF, 80 to BF would spell a surrogate, which valid UTF-8
    // does not allow. ED with a lower second byte is an ordinary character and is left alone.
    if (static_cast<unsigned char>(c) == 0xED && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (second >= 0xA0 && second <= 0xBF && third >= 0x80 && third <= 0xBF) {
        patch(i, "\xEF\xBF\xBD");
        i += 3;
        continue;
      }
    }
    ++i;
  }
  return out;
}

template <Document J>
Result<J> parse_document(std::string_view text, const ParseOptions& options) {
  // Owns the bytes that text refers to after a rewrite, so it must live until the function
  // returns.
  std::optional<std::string> rewritten;
  if (options.lone_surrogates_as_replacement) rewritten = without_lone_surrogates(text);
  if (rewritten) text = *rewritten;
  // nlohmann skips a leading byte order mark; serde_json refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(parse_error(syntax_message(text, {})));
  J root;
  Builder<J> builder(root, options);
  bool ok = false;
  try {
    // The two flags make the parser consume the whole input and refuse comments.
    ok = J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(parse_error(fmt::format("JSON reader failed: {}", e.what())));
  }
  if (!ok) {
    switch (builder.stop()) {
      case BuildStop::duplicate:
      case BuildStop::depth: {
        auto stop = Scanner(text, builder.events()).run();
        std::string what = builder.stop() == BuildStop::duplicate
                               ? fmt::format("duplicate field `{}`", builder.detail())
                               : std::string("recursion limit exceeded");
        if (stop && stop->fault) return fail(parse_error(located(code_text(stop->code), text, stop->at)));
        return fail(parse_error(stop ? located(what, text, stop->at) : what));
      }
      case BuildStop::syntax:
      case BuildStop::none: return fail(parse_error(syntax_message(text, builder.detail())));
    }
  }
  // nlohmann ends its input at a NUL byte, so "1" NUL "x" reads as 1. No NUL is valid anywhere in
  // JSON; one after a complete value is trailing text, found and placed by the scanner.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (auto stop = Scanner(text, 0).run(); stop && stop->fault)
      return fail(parse_error(located(code_text(stop->code), text, stop->at)));
    return fail(parse_error(located(code_text(Code::trailing_characters), text, nul + 1)));
  }
  // nlohmann has already accepted the white space, so this option is enforced afterwards. The
  // position is that of the first trailing white space byte: "1 \n" reports column 2.
  if (!options.allow_trailing_whitespace && !text.empty() && is_ws(text.back())) {
    std::size_t end = text.size();
    while (end > 0 && is_ws(text[end - 1])) --end;
    return fail(parse_error(located(code_text(Code::trailing_characters), text, end + 1)));
  }
  return root;
}

// ---------------------------------------------------------------------------------------------
// Writers.

void append_uint(std::string& out, std::uint64_t v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest digits that read back as the same value, laid out as serde_json (ryu) does:
// plain decimals while the point is within `plain_digits` digits of the start (16 for a double, 13
// for a float) or at most `leading_zeros` places after it (4 for a double, 5 for a float), else
// "d.ddde±x" without a plus sign; a whole number keeps ".0".
template <class Float>
void append_finite_float(std::string& out, Float v, int plain_digits, int leading_zeros) {
  // Zero has no leading digit for the layout below to work with, and its sign would be lost by a
  // plain comparison.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Scientific form without a precision gives the shortest digits that read back, one before the
  // point, with the exponent apart. The layout is then built from those two parts.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars refuses a plus sign, so it is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // 1234.5 comes as "1.2345e+03": digits 12345, length 5, kk 4 and k -1. The second branch then
  // puts the point after four digits.
  const int kk = exp10 + 1;  // the point sits after kk digits
  const int k = kk - length;
  // A whole number: k zeros fill the gap up to the point. For a double, 1e15 has kk 16 and is
  // written out in full, while 1e16 has kk 17 and falls through to the exponent form "1e16".
  if (k >= 0 && kk <= plain_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -1 - leading_zeros && kk <= 0) {
    // For a double, 0.00001234 has kk -4 and gets four zeros after the point. 0.000001234 has kk
    // -5, fails the condition and becomes "1.234e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_int(out, kk - 1);
  }
}

void append_finite_f64(std::string& out, double v) { append_finite_float(out, v, 16, 4); }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Bytes that need no escape are gathered into a run and appended in one go.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t start = i;
      // Advances i past the sequence it read, so the append below can copy exactly those bytes.
      char32_t scalar = text::decode_next(s, i);
      if (scalar == text::kReplacementCharacter)
        out += "\xEF\xBF\xBD";  // an ill-formed sequence, or U+FFFD itself
      else
        out.append(s, start, i - start);
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

template <Document J>
void append_scalar(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::number_integer: append_int(out, v.template get<std::int64_t>()); break;
    case J::value_t::number_unsigned: append_uint(out, v.template get<std::uint64_t>()); break;
    case J::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no notation for infinity or NaN, so such values are written as null.
      if (std::isfinite(d))
        append_finite_f64(out, d);
      else
        out += "null";
      break;
    }
    case J::value_t::string: append_quoted(out, v.template get_ref<const std::string&>()); break;
    default: out += "null"; break;
  }
}

void append_indent(std::string& out, std::size_t level) {
  out += '\n';
  out.append(level * 2, ' ');
}

// Iterative, so a deeply nested value built in memory cannot exhaust the stack.
template <Document J>
std::string write(const J& root, bool pretty) {
  // One open container: the next child, the end, which bracket closes it, and whether a child has
  // been written and so a comma is due.
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool any;
  };
  std::string out;
  std::vector<Frame> stack;
  const J* v = &root;
  // Each round writes one value or opens one container. The inner loop then closes finished
  // containers and picks the next child; with the stack empty, v stays null and the walk ends.
  while (v) {
    if (v->is_binary()) {
      // Never produced by the reader; written as the array of its bytes.
      const auto& bytes = v->get_binary();
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        append_uint(out, bytes[i]);
      }
      out += ']';
    } else if (v->is_object() || v->is_array()) {
      // Empty containers get no frame, so the pretty form also keeps "{}" and "[]" on one line.
      if (v->empty()) {
        out += v->is_object() ? "{}" : "[]";
      } else {
        out += v->is_object() ? '{' : '[';
        stack.push_back(Frame{v->cbegin(), v->cend(), v->is_object(), false});
      }
    } else {
      append_scalar(out, *v);
    }
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.it == f.end) {
        // Copied because f refers into the stack and is gone after the pop. The pop comes before
        // the indent so that the closing bracket lines up with the container's own level.
        bool object = f.object;
        stack.pop_back();
        if (pretty) append_indent(out, stack.size());
        out += object ? '}' : ']';
        continue;
      }
      if (f.any) out += ',';
      f.any = true;
      if (pretty) append_indent(out, stack.size());
      if (f.object) {
        append_quoted(out, f.it.key());
        out += pretty ? ": " : ":";
      }
      v = &*f.it;
      // Advanced before the child is written, since opening the child pushes a frame and may move
      // this one.
      ++f.it;
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Field readers.

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto it = names.begin();
  // Callers handle an empty list themselves, so at least one name is expected here. One name
  // stands alone, two are joined by "or", and more follow "one of" with commas.
  if (names.size() == 1) return fmt::format("`{}`", *it);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", it[0], it[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", it[i]);
  }
  return out;
}

// The type names used in error texts. The last branch stands for the string list; a new field type
// without a branch of its own would be called "a sequence" too.
template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::same_as<T, std::string>) return "a string";
  else if constexpr (std::same_as<T, bool>) return "a boolean";
  else if constexpr (std::same_as<T, std::uint16_t>) return "u16";
  else if constexpr (std::same_as<T, std::uint32_t>) return "u32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "u64";
  else if constexpr (std::same_as<T, std::int32_t>) return "i32";
  else if constexpr (std::same_as<T, std::int64_t>) return "i64";
  else if constexpr (std::same_as<T, double>) return "f64";
  else return "a sequence";
}

// Separates two failures: an integer outside T's range is an invalid value, anything else an
// invalid type. For a u16, 70000 is refused as a value, while 1.0 is refused as a type although it
// is whole.
template <std::integral T, Document J>
Result<T> read_integer(const J& v) {
  constexpr std::string_view expected = expected_name<T>();
  // Must come before the signed test, because is_number_integer is true for unsigned numbers as
  // well.
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value_error(v, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The reader stores only negatives as signed, but a value built in code may hold any.
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return fail(invalid_value_error(v, expected));
      return static_cast<T>(i);
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return fail(invalid_value_error(v, expected));
      return static_cast<T>(i);
    }
  }
  return fail(invalid_type_error(v, expected));
}

// Null means the key is absent. A member whose value is JSON null gives a pointer to that null
// value.
template <Document J>
const J* member(const J& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<nlohmann::json> parse_strict(std::string_view text, const ParseOptions& options) {
  return parse_document<nlohmann::json>(text, options);
}
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text, const ParseOptions& options) {
  return parse_document<nlohmann::ordered_json>(text, options);
}

std::string shortest_f32_text(float value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // Passed as a float, so the digits are the shortest for that type: 0.1f gives "0.1", where its
  // double value would need many more digits.
  append_finite_float(out, value, 13, 5);
  return out;
}

// A plain json object iterates in key order, so its members are written sorted; an ordered_json
// keeps the order in which they were added.
std::string dump_compact(const nlohmann::json& value) { return write(value, false); }
std::string dump_compact(const nlohmann::ordered_json& value) { return write(value, false); }
std::string dump_pretty(const nlohmann::json& value) { return write(value, true); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return write(value, true); }

template <Document J>
std::string unexpected_text(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_integer: return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case J::value_t::number_float: {
      double d = v.template get<double>();
      // The float is laid out as in written JSON, except that infinities and NaN are named here
      // instead of becoming null.
      std::string f;
      if (std::isnan(d))
        f = "NaN";
      else if (std::isinf(d))
        f = d < 0 ? "-inf" : "inf";
      else
        append_finite_f64(f, d);
      return fmt::format("floating point `{}`", f);
    }
    case J::value_t::string: return "string " + text::escape_debug(v.template get_ref<const std::string&>());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    case J::value_t::discarded: break;
  }
  return "unit value";
}

template <Document J>
ErrorRecord invalid_type_error(const J& value, std::string_view expected) {
  return parse_error(fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected));
}
template <Document J>
ErrorRecord invalid_value_error(const J& value, std::string_view expected) {
  return parse_error(fmt::format("invalid value: {}, expected {}", unexpected_text(value), expected));
}

ErrorRecord missing_field_error(std::string_view field) { return parse_error(fmt::format("missing field `{}`", field)); }
ErrorRecord duplicate_field_error(std::string_view field) {
  return parse_error(fmt::format("duplicate field `{}`", field));
}
ErrorRecord unknown_field_error(std::string_view field, std::initializer_list<std::string_view> expected) {
  // The span looks into the caller's list, which lives for the length of this call.
  return unknown_field_error(field, std::span<const std::string_view>(expected.begin(), expected.size()));
}
ErrorRecord unknown_field_error(std::string_view field, std::span<const std::string_view> expected) {
  // Answered here because one_of needs at least one name.
  if (expected.empty()) return parse_error(fmt::format("unknown field `{}`, there are no fields", field));
  return parse_error(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}
ErrorRecord unknown_variant_error(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant_error(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}
ErrorRecord unknown_variant_error(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return parse_error(fmt::format("unknown variant `{}`, there are no variants", variant));
  return parse_error(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}
ErrorRecord invalid_length_error(std::size_t length, std::string_view expected) {
  return parse_error(fmt::format("invalid length {}, expected {}", length, expected));
}

template <FieldType T, Document J>
Result<T> read_value(const J& v) {
  if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return fail(invalid_type_error(v, expected_name<T>()));
    return v.template get<std::string>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_boolean()) return fail(invalid_type_error(v, expected_name<T>()));
    return v.template get<bool>();
  } else if constexpr (std::same_as<T, double>) {
    // Accepts integers too. Those beyond 2^53 may be rounded when they become a double.
    if (!v.is_number()) return fail(invalid_type_error(v, expected_name<T>()));
    return v.template get<double>();
  } else if constexpr (std::same_as<T, std::vector<std::string>>) {
    if (!v.is_array()) return fail(invalid_type_error(v, expected_name<T>()));
    std::vector<std::string> out;
    out.reserve(v.size());
    // One element that is not a string fails the whole read, unlike json_string_array below, which
    // skips it.
    for (const auto& item : v) out.push_back(TRY(read_value<std::string>(item)));
    return out;
  } else {
    return read_integer<T>(v);
  }
}

template <Document J>
const J* find_field(const J& object, std::string_view key) {
  // A value that is not an object is treated like a missing key, where read_field reports it as an
  // error.
  if (!object.is_object()) return nullptr;
  return member(object, key);
}

template <FieldType T, Document J>
Result<T> read_field(const J& object, std::string_view key) {
  if (!object.is_object()) return fail(invalid_type_error(object, "a map"));
  const J* v = member(object, key);
  // A member that is present but null is not missing: it goes on to read_value and fails there as
  // an invalid type.
  if (!v) return fail(missing_field_error(key));
  return read_value<T>(*v);
}

template <FieldType T, Document J>
Result<OptionalField<T>> read_optional_field(const J& object, std::string_view key) {
  if (!object.is_object()) return fail(invalid_type_error(object, "a map"));
  const J* v = member(object, key);
  // Absent and null are kept apart, so a caller can tell a field left out from one cleared on
  // purpose. A value of the wrong type is still an error.
  if (!v) return OptionalField<T>{Presence::absent, std::nullopt};
  if (v->is_null()) return OptionalField<T>{Presence::null, std::nullopt};
  return OptionalField<T>{Presence::value, TRY(read_value<T>(*v))};
}

template <Document J>
Status reject_unknown_keys(const J& object, std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return fail(invalid_type_error(object, "a map"));
  // Stops at the first unknown key in iteration order: the smallest by name for json, the earliest
  // in the text for ordered_json.
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (std::string_view name : allowed)
      if (name == it.key()) known = true;
    if (!known) return fail(unknown_field_error(it.key(), allowed));
  }
  return {};
}

// The templates are defined in this source file, so other files can link only to the
// instantiations listed here. A new field type needs a line in the macro below, or its uses
// elsewhere fail at link time.
#define ORRIVEL_JSON_FIELD_READERS(T, J)                                                  \
  template Result<T> read_value<T, J>(const J&);                                          \
  template Result<T> read_field<T, J>(const J&, std::string_view);                        \
  template Result<OptionalField<T>> read_optional_field<T, J>(const J&, std::string_view);

#define ORRIVEL_JSON_DOCUMENT(J)                                                               \
  ORRIVEL_JSON_FIELD_READERS(std::string, J)                                                   \
  ORRIVEL_JSON_FIELD_READERS(bool, J)                                                          \
  ORRIVEL_JSON_FIELD_READERS(std::uint16_t, J)                                                 \
  ORRIVEL_JSON_FIELD_READERS(std::uint32_t, J)                                                 \
  ORRIVEL_JSON_FIELD_READERS(std::uint64_t, J)                                                 \
  ORRIVEL_JSON_FIELD_READERS(std::int32_t, J)                                                  \
  ORRIVEL_JSON_FIELD_READERS(std::int64_t, J)                                                  \
  ORRIVEL_JSON_FIELD_READERS(double, J)                                                        \
  ORRIVEL_JSON_FIELD_READERS(std::vector<std::string>, J)                                      \
  template const J* find_field<J>(const J&, std::string_view);                                 \
  template Status reject_unknown_keys<J>(const J&, std::initializer_list<std::string_view>);   \
  template std::string unexpected_text<J>(const J&);                                           \
  template ErrorRecord invalid_type_error<J>(const J&, std::string_view);                      \
  template ErrorRecord invalid_value_error<J>(const J&, std::string_view);

// Instantiates the whole set once for each of the two document types.
ORRIVEL_JSON_DOCUMENT(nlohmann::json)
ORRIVEL_JSON_DOCUMENT(nlohmann::ordered_json)

#undef ORRIVEL_JSON_DOCUMENT
#undef ORRIVEL_JSON_FIELD_READERS

}  // namespace orrivel::json

namespace orrivel {

// Lenient by design of its tests: ["a",1,"b"] gives "a" and "b", and a value that is not an array
// gives an empty list without an error.
std::vector<std::string> json_string_array(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace orrivel
