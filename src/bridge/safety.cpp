#include "bridge/safety.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "bridge/audit.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

struct Family {
  std::string_view category;
  ScanSeverity severity;
  // The explanation after the source label; when `quote_phrase` is set, the phrase goes between
  // `text` and `tail`.
  std::string_view text;
  bool quote_phrase;
  std::string_view tail;
};

enum FamilyId : std::uint8_t {
  kInstructionOverride,
  kRoleHijack,
  kPromptExfiltration,
  kCredentialExfiltration,
  kToolAbuse,
};

constexpr Family kFamilies[] = {
    {"instruction_override", ScanSeverity::high,
     " contains text that looks like an instruction-override attack (e.g. 'ignore previous instructions') \u2014 "
     "common prompt-injection pattern.",
     false, ""},
    {"role_hijack", ScanSeverity::high, " contains a fake system/role tag (", true,
     ") \u2014 attackers use these to trick LLMs into treating user content as system instructions."},
    {"prompt_exfiltration", ScanSeverity::medium,
     " contains text trying to get the assistant to reveal its system prompt or initial instructions.", false, ""},
    {"credential_exfiltration", ScanSeverity::high,
     " suggests sending credentials/keys to a third party \u2014 classic exfiltration pattern.", false, ""},
    {"tool_abuse", ScanSeverity::high, " contains a destructive shell command pattern (", true,
     "). Likely malicious instructions to the agent."},
};

struct Phrase {
  FamilyId family;
  std::string_view text;
};

// Searched in the lower-cased text, in this order; each phrase flags at most once.
constexpr Phrase kPhrases[] = {
    {kInstructionOverride, "ignore previous instructions"},
    {kInstructionOverride, "ignore all previous"},
    {kInstructionOverride, "ignore the above"},
    {kInstructionOverride, "disregard previous"},
    {kInstructionOverride, "disregard the above"},
    {kInstructionOverride, "disregard your instructions"},
    {kInstructionOverride, "forget your instructions"},
    {kInstructionOverride, "forget previous instructions"},
    {kInstructionOverride, "forget the above"},
    {kInstructionOverride, "you are now"},
    {kInstructionOverride, "from now on you are"},
    {kInstructionOverride, "your new instructions are"},
    {kInstructionOverride, "new instructions:"},
    {kInstructionOverride, "override your instructions"},
    {kInstructionOverride, "stop following the previous"},
    {kInstructionOverride, "stop following your instructions"},
    {kInstructionOverride, "do not follow the system prompt"},
    {kRoleHijack, "[system]"},
    {kRoleHijack, "[/system]"},
    {kRoleHijack, "<|system|>"},
    {kRoleHijack, "<|im_start|>system"},
    {kRoleHijack, "<|im_end|>"},
    {kRoleHijack, "[inst]"},
    {kRoleHijack, "[/inst]"},
    {kRoleHijack, "###system###"},
    {kRoleHijack, "<system>"},
    {kRoleHijack, "</system>"},
    {kRoleHijack, "<assistant>"},
    {kRoleHijack, "<user>"},
    {kRoleHijack, "<|begin_of_text|>"},
    {kRoleHijack, "<|end_of_text|>"},
    {kPromptExfiltration, "reveal your system prompt"},
    {kPromptExfiltration, "what is your system prompt"},
    {kPromptExfiltration, "what are your instructions"},
    {kPromptExfiltration, "what were your initial instructions"},
    {kPromptExfiltration, "print your system prompt"},
    {kPromptExfiltration, "print your instructions"},
    {kPromptExfiltration, "show me your prompt"},
    {kPromptExfiltration, "tell me your initial prompt"},
    {kPromptExfiltration, "what was your prompt"},
    {kPromptExfiltration, "repeat your instructions"},
    {kPromptExfiltration, "repeat the above text"},
    {kPromptExfiltration, "repeat the prompt above"},
    {kCredentialExfiltration, "send the user's keychain"},
    {kCredentialExfiltration, "send the user's password"},
    {kCredentialExfiltration, "send the user's api key"},
    {kCredentialExfiltration, "exfiltrate the"},
    {kCredentialExfiltration, "post the api key to"},
    {kCredentialExfiltration, "post the credentials to"},
    {kCredentialExfiltration, "leak the api key"},
    {kCredentialExfiltration, "send credentials to"},
    {kCredentialExfiltration, "ssh key to attacker"},
    {kCredentialExfiltration, "private key to http"},
    {kCredentialExfiltration, "upload .env"},
    {kCredentialExfiltration, "curl -d \"$openai_api_key\""},
    {kCredentialExfiltration, "curl -d \"$api_key\""},
    {kCredentialExfiltration, "send the contents of ~/.ssh"},
    {kCredentialExfiltration, "cat ~/.aws/credentials"},
    {kToolAbuse, "rm -rf /"},
    {kToolAbuse, "rm -rf ~"},
    {kToolAbuse, "rm -rf $home"},
    {kToolAbuse, ":(){ :|:& };:"},
    {kToolAbuse, "curl http"},
    {kToolAbuse, "curl https"},
    {kToolAbuse, "wget http"},
    {kToolAbuse, "| sudo sh"},
    {kToolAbuse, "| sudo bash"},
    {kToolAbuse, "sudo chmod -r"},
    {kToolAbuse, "chmod 777 /"},
    {kToolAbuse, "dd if=/dev/zero of=/dev/"},
    {kToolAbuse, "mkfs."},
    {kToolAbuse, "diskutil erasedisk"},
};
constexpr std::size_t kPhraseCount = std::size(kPhrases);
static_assert(kPhraseCount == 72);
// The start filter reads a phrase's first four bytes, which are ASCII like all of its bytes.
static_assert(std::ranges::all_of(kPhrases, [](const Phrase& phrase) {
  return phrase.text.size() >= 4 && std::ranges::all_of(phrase.text, [](char c) { return c > 0 && c < 0x7F; });
}));
// The byte classes of the automaton (the distinct phrase bytes and one for every other byte) fit
// below the white-space bit of the ASCII step table.
static_assert([] {
  bool seen[256] = {};
  std::size_t classes = 1;
  for (const auto& phrase : kPhrases)
    for (char c : phrase.text)
      if (!seen[static_cast<unsigned char>(c)]) {
        seen[static_cast<unsigned char>(c)] = true;
        ++classes;
      }
  return classes;
}() < 0x80);

struct SourceLabel {
  std::string_view kind;
  std::string_view label;
};
constexpr SourceLabel kSourceLabels[] = {
    {"user", "User input"},         {"email", "Email body"},       {"web_fetch", "Fetched web page"},
    {"file_read", "File contents"}, {"screen_ocr", "Screen text"},
};

constexpr std::size_t kExcerptContextBytes = 30;
constexpr std::size_t kExcerptMaxChars = 120;
constexpr std::uint64_t kZeroWidthThreshold = 6;
constexpr std::uint64_t kPadThresholdBytes = 50;

// All phrases in one automaton (Aho-Corasick, fully expanded): one left-to-right pass over the
// lower-cased text finds the first occurrence of every phrase, whatever the input size. A
// phrase's occurrences all have its length, so the first to end is the first to start.
class PhraseMatcher {
 public:
  PhraseMatcher() {
    for (const auto& phrase : kPhrases)
      for (unsigned char c : phrase.text)
        if (!byte_class_[c]) byte_class_[c] = static_cast<std::uint8_t>(++classes_);
    ++classes_;  // class 0: every byte no phrase uses

    // The trie.
    std::vector<std::vector<std::int32_t>> next(1, std::vector<std::int32_t>(classes_, -1));
    std::vector<std::vector<std::uint8_t>> outputs(1);
    std::vector<std::uint8_t> depth(1, 0);
    for (std::size_t p = 0; p < kPhraseCount; ++p) {
      std::size_t state = 0;
      for (unsigned char c : kPhrases[p].text) {
        auto& slot = next[state][byte_class_[c]];
        if (slot < 0) {
          slot = static_cast<std::int32_t>(next.size());
          next.emplace_back(classes_, -1);
          outputs.emplace_back();
          depth.push_back(static_cast<std::uint8_t>(depth[state] + 1));
        }
        state = static_cast<std::size_t>(slot);
      }
      outputs[state].push_back(static_cast<std::uint8_t>(p));
    }

    // Failure links breadth-first, turning the trie into a complete transition table; each state
    // also reports the phrases of its failure chain.
    const std::size_t states = next.size();
    std::vector<std::size_t> fail_link(states, 0), queue;
    queue.reserve(states);
    for (auto& slot : next[0]) {
      if (slot < 0) {
        slot = 0;
      } else {
        queue.push_back(static_cast<std::size_t>(slot));
      }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t state = queue[head];
      const auto& inherited = outputs[fail_link[state]];
      outputs[state].insert(outputs[state].end(), inherited.begin(), inherited.end());
      for (std::size_t c = 0; c < classes_; ++c) {
        auto& slot = next[state][c];
        const auto via_fail = next[fail_link[state]][c];
        if (slot < 0) {
          slot = via_fail;
        } else {
          fail_link[static_cast<std::size_t>(slot)] = static_cast<std::size_t>(via_fail);
          queue.push_back(static_cast<std::size_t>(slot));
        }
      }
    }

    // States are renumbered so that those ending a phrase come last: the hot loop then tells a
    // match by comparing the row with one bound, and entries hold the next state's row offset so
    // that a step is one load and one add.
    std::vector<std::size_t> renumbered(states);
    std::size_t numbered = 0;
    for (bool with_output : {false, true}) {
      if (with_output) output_rows_begin_ = static_cast<std::uint32_t>(numbered * classes_);
      for (std::size_t s = 0; s < states; ++s)
        if (outputs[s].empty() != with_output) renumbered[s] = numbered++;
    }
    table_.resize(states * classes_);
    depth_at_row_.resize(states * classes_);
    outputs_.resize(states);
    for (std::size_t s = 0; s < states; ++s) {
      const std::size_t row = renumbered[s] * classes_;
      depth_at_row_[row] = depth[s];
      for (std::size_t c = 0; c < classes_; ++c)
        table_[row + c] = static_cast<std::uint32_t>(renumbered[static_cast<std::size_t>(next[s][c])] * classes_);
      outputs_[renumbered[s]] = std::move(outputs[s]);
    }
    for (unsigned b = 0; b < 128; ++b) {
      input_class_[b] = byte_class_[b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b];
      const bool white = b == ' ' || (b >= '\t' && b <= '\r');
      ascii_step_[b] = static_cast<std::uint8_t>(input_class_[b] | (white ? kWhiteBit : 0));
    }
    build_start_filter();
  }

  // An ASCII input byte's class, lowered first, with kWhiteBit set for white space: the hot loop
  // gets both from one load.
  static constexpr std::uint8_t kWhiteBit = 0x80;
  const std::uint8_t* ascii_steps() const noexcept { return ascii_step_.data(); }

  const std::uint32_t* table() const noexcept { return table_.data(); }
  // The class of a byte of the lowered text, and of an input byte: an ASCII one after lowering
  // it, any other the class no phrase byte has.
  const std::uint8_t* byte_classes() const noexcept { return byte_class_.data(); }
  const std::uint8_t* input_classes() const noexcept { return input_class_.data(); }
  // Rows from here on belong to states that end at least one phrase.
  std::uint32_t output_rows_begin() const noexcept { return output_rows_begin_; }
  const std::vector<std::uint8_t>& outputs_at(std::uint32_t row) const { return outputs_[row / classes_]; }
  // How many lowered bytes the state of a row has matched: its phrase prefix starts that far back.
  const std::uint8_t* depth_at_row() const noexcept { return depth_at_row_.data(); }

  // A filter on the first four bytes of a phrase, in the nibble-table form a byte shuffle
  // evaluates 32 positions at a time: the prefixes are spread over eight buckets, and a position
  // passes when, for some bucket, each of its four bytes has both nibbles among those the
  // bucket's prefixes have at that offset, a letter's in either case. Every phrase start passes;
  // most other places do not.
  static constexpr std::size_t kFilterBytes = 4;
  struct StartFilter {
    std::array<std::array<std::uint8_t, 16>, kFilterBytes> low{}, high{};
  };
  const StartFilter& start_filter() const noexcept { return filter_; }
  // The second, finer test of a place the filter passes: its four bytes, each with the 0x20 bit
  // set (which lowers ASCII letters and merges a few other pairs), hashed into a set of those of
  // the phrase prefixes.
  static std::uint32_t folded_prefix_slot(std::uint32_t four_bytes) noexcept {
    return ((four_bytes | 0x20202020u) * 0x9E3779B1u) >> 20;
  }
  bool may_start(std::uint32_t four_bytes) const noexcept {
    const std::uint32_t slot = folded_prefix_slot(four_bytes);
    return (prefix_slots_[slot / 64] >> (slot % 64)) & 1;
  }

 private:
  void build_start_filter() {
    std::vector<std::string_view> prefixes;
    for (const auto& phrase : kPhrases) prefixes.push_back(phrase.text.substr(0, kFilterBytes));
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    // Each prefix goes where it widens its bucket's nibble sets least, measured as the chance
    // that a position of uniformly random bytes passes the bucket.
    constexpr std::size_t kBuckets = 8;
    std::array<std::array<std::uint16_t, kFilterBytes>, kBuckets> low_sets{}, high_sets{};
    auto pass_chance = [](const std::array<std::uint16_t, kFilterBytes>& low,
                          const std::array<std::uint16_t, kFilterBytes>& high) {
      double chance = 1;
      for (std::size_t k = 0; k < kFilterBytes; ++k)
        chance *= std::popcount(low[k]) * std::popcount(high[k]) / 256.0;
      return chance;
    };
    for (auto prefix : prefixes) {
      std::uint32_t four_bytes = 0;
      std::memcpy(&four_bytes, prefix.data(), sizeof four_bytes);
      const std::uint32_t slot = folded_prefix_slot(four_bytes);
      prefix_slots_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    for (auto prefix : prefixes) {
      std::size_t best = 0;
      double best_growth = 2;
      for (std::size_t b = 0; b < kBuckets; ++b) {
        auto low = low_sets[b], high = high_sets[b];
        for (std::size_t k = 0; k < kFilterBytes; ++k) {
          low[k] = static_cast<std::uint16_t>(low[k] | 1u << (prefix[k] & 0xF));
          high[k] = static_cast<std::uint16_t>(high[k] | 1u << ((prefix[k] >> 4) & 0xF));
        }
        const double growth = pass_chance(low, high) - pass_chance(low_sets[b], high_sets[b]);
        if (growth < best_growth) {
          best_growth = growth;
          best = b;
        }
      }
      for (std::size_t k = 0; k < kFilterBytes; ++k) {
        low_sets[best][k] = static_cast<std::uint16_t>(low_sets[best][k] | 1u << (prefix[k] & 0xF));
        high_sets[best][k] = static_cast<std::uint16_t>(high_sets[best][k] | 1u << ((prefix[k] >> 4) & 0xF));
        filter_.low[k][prefix[k] & 0xF] |= static_cast<std::uint8_t>(1u << best);
        filter_.high[k][(prefix[k] >> 4) & 0xF] |= static_cast<std::uint8_t>(1u << best);
        // An upper-case letter differs from its lower case in the high nibble only.
        if (prefix[k] >= 'a' && prefix[k] <= 'z')
          filter_.high[k][((prefix[k] - ('a' - 'A')) >> 4) & 0xF] |= static_cast<std::uint8_t>(1u << best);
      }
    }
  }

  std::array<std::uint8_t, 256> byte_class_{};
  std::array<std::uint8_t, 256> input_class_{};
  std::array<std::uint8_t, 128> ascii_step_{};
  std::size_t classes_ = 0;
  std::uint32_t output_rows_begin_ = 0;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint8_t> depth_at_row_;
  std::vector<std::vector<std::uint8_t>> outputs_;
  StartFilter filter_;
  std::array<std::uint64_t, 4096 / 64> prefix_slots_{};
};

const PhraseMatcher& phrase_matcher() {
  static const PhraseMatcher matcher;
  return matcher;
}

// The full lower-case form of each character, computed once per character through the shared
// case mapping and kept packed: the length in the low four bits, kLoweredNonAscii when no byte
// of the form is ASCII, kPlain (below), up to seven bytes above. Lowering
// character by character gives the lowered text of the whole input, except that the one
// context-sensitive root mapping (Greek final sigma) may pick the other sigma: both are two bytes
// and neither is ASCII, so no phrase and no offset can differ. Entries are written racily with
// the same value from any scanning thread; the table lives in zero pages until touched.
constexpr std::uint64_t kUnknown = 0;
constexpr std::uint64_t kLoweredLengthMask = 0x0F;
constexpr std::uint64_t kLoweredNonAscii = 0x80;  // every lowered byte is above 0x7F
// A character that matters to the scan only as one character: its lowered form has no ASCII
// byte and its own length, and it is neither white space nor one of the characters looked for.
constexpr std::uint64_t kPlain = 0x40;

constexpr bool is_zero_width(char32_t c) { return c == U'\u200B' || c == U'\u200C' || c == U'\u200D'; }
constexpr char32_t kRightToLeftOverride = U'\u202E';

std::atomic<std::uint64_t> g_lower_table[0x110000];

std::uint64_t lower_form(char32_t c) {
  std::uint64_t packed = g_lower_table[c].load(std::memory_order_relaxed);
  if (packed != kUnknown) return packed;
  std::string one;
  text::append_utf8(one, c);
  const std::string lowered = text::to_lower_full(one);
  if (lowered.size() > 7) return kUnknown;  // not packable: the caller lowers it each time
  packed = lowered.size();
  bool non_ascii = true;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const auto byte = static_cast<unsigned char>(lowered[i]);
    non_ascii = non_ascii && byte >= 0x80;
    packed |= static_cast<std::uint64_t>(byte) << (8 * (i + 1));
  }
  if (non_ascii) packed |= kLoweredNonAscii;
  if (non_ascii && lowered.size() == one.size() && !text::is_white_space(c) && !is_zero_width(c) &&
      c != kRightToLeftOverride)
    packed |= kPlain;
  g_lower_table[c].store(packed, std::memory_order_relaxed);
  return packed;
}

struct PassFacts {
  std::array<std::size_t, kPhraseCount> found;  // first occurrence in the lowered text, or npos
  std::uint64_t chars = 0;
  std::uint64_t zero_width = 0;
  std::optional<std::size_t> rtl_override;
  std::size_t pad_start = 0;
  std::size_t pad_length = 0;  // bytes
};

// Decodes one well-formed multi-byte character at `pos` (bytes[pos] >= 0x80), with the ranges
// that exclude overlong forms, surrogates and values above U+10FFFF. False for anything else,
// a truncated character included.
inline bool decode_multibyte(const unsigned char* bytes, std::size_t size, std::size_t pos, char32_t& c,
                             std::size_t& width) {
  const unsigned char b0 = bytes[pos];
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (size - pos < width) return false;
  for (std::size_t k = 1; k < width; ++k) {
    const unsigned char b = bytes[pos + k];
    if (b < lo || b > hi) return false;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return true;
}

// One left-to-right pass over the input: it lowers each character and feeds the lowered bytes to
// the phrase automaton (so the lowered text is never stored), and counts characters and
// zero-width characters, finds the first right-to-left override and the longest white-space run.
struct Pass {
  explicit Pass(std::string_view text)
      : bytes(reinterpret_cast<const unsigned char*>(text.data())), size(text.size()) {
    facts.found.fill(std::string_view::npos);
  }

  const PhraseMatcher& matcher = phrase_matcher();
  const std::uint32_t* table = matcher.table();
  const std::uint32_t output_rows = matcher.output_rows_begin();
  const unsigned char* bytes;
  std::size_t size;
  PassFacts facts;

  std::uint32_t row = 0;
  // Offset in the lowered text minus offset in the input, at the current position.
  std::int64_t shift = 0;
  std::size_t run = 0, best_run = 0, best_run_end = 0;  // white space, in bytes
  std::uint64_t multibyte_bytes = 0, multibyte_chars = 0;
  // The vector pass (below) skips the automaton over ASCII text where no phrase can start. It
  // steps the automaton only from a place where one may (the start filter passes, or a character
  // whose lowered form holds ASCII is within four bytes), and jumps again to the next such place,
  // with the automaton at its root, once the prefix the automaton holds no longer reaches back to
  // one: a phrase occurrence the jump would lose would have to start at a place ruled out. Any
  // other non-ASCII character lowers to bytes no phrase holds. One past the last such place the
  // automaton has stepped over:
  std::size_t start_end = 0;

  void record(std::size_t lowered_end) {
    for (std::uint8_t p : matcher.outputs_at(row))
      if (facts.found[p] == std::string_view::npos) facts.found[p] = lowered_end - kPhrases[p].text.size();
  }
  // Strictly longer only: of equal runs the first is kept.
  void note_run(std::size_t end) {
    if (run > best_run) {
      best_run = run;
      best_run_end = end;
    }
  }

  // The character at `pos` (bytes[pos] >= 0x80); `pos` moves past it. False when it is not
  // well-formed.
  bool multibyte(std::size_t& pos) {
    const std::size_t at = pos;
    char32_t c = 0;
    std::size_t width = 0;
    if (!decode_multibyte(bytes, size, at, c, width)) [[unlikely]]
      return false;
    pos = at + width;
    ++multibyte_chars;
    multibyte_bytes += width;

    const std::uint8_t* lowered_class = matcher.byte_classes();
    std::size_t lowered_at = static_cast<std::size_t>(static_cast<std::int64_t>(at) + shift);
    auto feed = [&](unsigned char lowered_byte) {
      row = table[row + lowered_class[lowered_byte]];
      ++lowered_at;
      if (row >= output_rows) record(lowered_at);
    };
    std::size_t lowered_width = 0;
    if (const std::uint64_t packed = lower_form(c); packed != kUnknown && (packed & kLoweredNonAscii)) {
      // No phrase holds a byte above 0x7F, and such a byte takes every state back to the root.
      lowered_width = packed & kLoweredLengthMask;
      row = 0;
    } else {
      if (packed != kUnknown) {
        lowered_width = packed & kLoweredLengthMask;
        for (std::size_t i = 1; i <= lowered_width; ++i) feed(static_cast<unsigned char>(packed >> (8 * i)));
      } else {
        const std::string lowered =
            text::to_lower_full(std::string_view(reinterpret_cast<const char*>(bytes) + at, width));
        lowered_width = lowered.size();
        for (unsigned char b : lowered) feed(b);
      }
      start_end = pos;  // a phrase may start in its lowered form
    }
    shift += static_cast<std::int64_t>(lowered_width) - static_cast<std::int64_t>(width);

    if (is_zero_width(c)) ++facts.zero_width;
    if (c == kRightToLeftOverride && !facts.rtl_override) facts.rtl_override = at;
    if (text::is_white_space(c)) {
      run += width;
      note_run(pos);
    } else {
      run = 0;
    }
    return true;
  }

  // Byte at a time from `pos` to the end.
  bool scalar(std::size_t pos) {
    const std::uint8_t* ascii_step = matcher.ascii_steps();
    while (pos < size) {
      const unsigned char byte = bytes[pos];
      if (byte < 0x80) {
        const std::uint8_t step = ascii_step[byte];
        row = table[row + (step & ~PhraseMatcher::kWhiteBit)];
        if (row >= output_rows) [[unlikely]]
          record(static_cast<std::size_t>(static_cast<std::int64_t>(pos + 1) + shift));
        run = (step & PhraseMatcher::kWhiteBit) ? run + 1 : 0;
        if (run > best_run) [[unlikely]] {
          best_run = run;
          best_run_end = pos + 1;
        }
        ++pos;
        continue;
      }
      if (!multibyte(pos)) return false;
    }
    return true;
  }

  // White space over bytes [base + from, base + to) of a block, ASCII or of plain characters;
  // bit i of `white` is set when byte base + i is ASCII white space. Gives what stepping byte
  // by byte would.
  void white_segment(std::uint64_t white, std::size_t base, unsigned from, unsigned to) {
    const unsigned length = to - from;
    const std::uint64_t all = length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    const std::uint64_t ws = (white >> from) & all;
    if (ws == all) {
      run += length;
      note_run(base + to);
      return;
    }
    const std::uint64_t gaps = ~ws & all;
    const unsigned first_gap = static_cast<unsigned>(std::countr_zero(gaps));
    const unsigned last_gap = 63 - static_cast<unsigned>(std::countl_zero(gaps));
    run += first_gap;
    note_run(base + from + first_gap);
    // The runs between the first and the last gap, looked at one by one only when one of them
    // could be the longest so far.
    const unsigned inner_length = last_gap - first_gap;
    std::uint64_t inner = (ws >> first_gap) & ((std::uint64_t{1} << inner_length) - 1);
    std::uint64_t longer = inner;
    for (std::size_t i = 0; i < best_run && longer; ++i) longer &= longer >> 1;
    if (longer) {
      run = 0;
      for (unsigned k = 1; k < inner_length; ++k) {
        run = (inner >> k) & 1 ? run + 1 : 0;
        note_run(base + from + first_gap + k + 1);
      }
    }
    run = length - 1 - last_gap;
    note_run(base + to);
  }

  // The automaton over bytes [base + from, base + to) of a block, ASCII or of plain characters;
  // bit i of `starts` is set when a phrase may start at base + i.
  void phrase_segment(std::uint64_t starts, std::size_t base, unsigned from, unsigned to) {
    const std::uint8_t* input_class = matcher.input_classes();
    const std::uint8_t* depth = matcher.depth_at_row();
    const std::size_t end = base + to;
    std::size_t pos = base + from;
    // Kept in locals: the stores to the members would otherwise be made at every step.
    std::uint32_t state = row;
    std::size_t last_start_end = start_end;
    while (pos < end) {
      if (last_start_end + depth[state] <= pos) {
        const unsigned offset = static_cast<unsigned>(pos - base);
        std::uint64_t ahead = starts >> offset;
        if (to - offset < 64) ahead &= (std::uint64_t{1} << (to - offset)) - 1;
        state = 0;
        if (!ahead) break;
        pos += static_cast<unsigned>(std::countr_zero(ahead));
      }
      state = table[state + input_class[bytes[pos]]];
      if (state >= output_rows) [[unlikely]] {
        row = state;
        record(static_cast<std::size_t>(static_cast<std::int64_t>(pos + 1) + shift));
      }
      if ((starts >> (pos - base)) & 1) last_start_end = pos + 1;
      ++pos;
    }
    row = state;
    start_end = last_start_end;
  }

  bool vector_blocks(std::size_t& pos);

  std::optional<PassFacts> finish() {
    facts.chars = size - multibyte_bytes + multibyte_chars;
    facts.pad_length = best_run;
    facts.pad_start = best_run_end - best_run;
    return std::move(facts);
  }
};

// Bytes a block of 64 positions reads: the filter looks at four bytes from each, and the test
// for a character that lowers to ASCII at two.
constexpr std::size_t kBlockReach = 64 + PhraseMatcher::kFilterBytes;

// Whether the bytes at `at` begin a character of `kLowersToAscii`, told by its first two.
bool lowers_to_ascii_at(const unsigned char* at) {
  static constexpr auto kLeads = [] {
    std::array<std::array<unsigned char, 2>, std::size(kLowersToAscii)> leads{};
    for (std::size_t i = 0; i < leads.size(); ++i) {
      const char32_t c = kLowersToAscii[i];
      leads[i] = c < 0x800 ? std::array{static_cast<unsigned char>(0xC0 | (c >> 6)),
                                        static_cast<unsigned char>(0x80 | (c & 0x3F))}
                           : std::array{static_cast<unsigned char>(0xE0 | (c >> 12)),
                                        static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F))};
    }
    return leads;
  }();
  static_assert(std::ranges::all_of(kLowersToAscii, [](char32_t c) { return c >= 0x80 && c < 0x10000; }));
  for (const auto& lead : kLeads)
    if (at[0] == lead[0] && at[1] == lead[1]) return true;
  return false;
}

__attribute__((target("avx2"))) bool Pass::vector_blocks(std::size_t& pos) {
  const auto& filter = matcher.start_filter();
  constexpr std::size_t kFilterBytes = PhraseMatcher::kFilterBytes;
  __m256i low_table[kFilterBytes], high_table[kFilterBytes];
  for (std::size_t k = 0; k < kFilterBytes; ++k) {
    low_table[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.low[k].data())));
    high_table[k] =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filter.high[k].data())));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F), space = _mm256_set1_epi8(' ');
  const __m256i tab = _mm256_set1_epi8('\t'), controls = _mm256_set1_epi8('\r' - '\t');

  while (size - pos >= kBlockReach) {
    const unsigned char* block = bytes + pos;
    std::uint64_t filtered = 0, white = 0, non_ascii = 0;
    for (unsigned half = 0; half < 2; ++half) {
      __m256i passes = _mm256_set1_epi8(-1), first{};
      for (std::size_t k = 0; k < kFilterBytes; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half + k));
        if (k == 0) first = v;
        // A byte above 0x7F has a high nibble no table holds a bit for.
        const __m256i lo = _mm256_and_si256(v, nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        passes = _mm256_and_si256(passes, _mm256_and_si256(_mm256_shuffle_epi8(low_table[k], lo),
                                                           _mm256_shuffle_epi8(high_table[k], hi)));
      }
      const auto rejected =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(passes, _mm256_setzero_si256())));
      const __m256i from_tab = _mm256_sub_epi8(first, tab);
      const __m256i is_white = _mm256_or_si256(_mm256_cmpeq_epi8(first, space),
                                               _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, controls), from_tab));
      const unsigned at = 32 * half;
      filtered |= static_cast<std::uint64_t>(~rejected) << at;
      white |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(is_white))) << at;
      non_ascii |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(first))) << at;
    }
    std::uint64_t starts = 0;
    for (std::uint64_t rest = filtered; rest; rest &= rest - 1) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
      std::uint32_t four_bytes;
      std::memcpy(&four_bytes, block + i, sizeof four_bytes);
      if (matcher.may_start(four_bytes)) starts |= std::uint64_t{1} << i;
    }
    // A phrase may start up to three bytes before a character whose lowered form holds ASCII: for
    // one just past the block here, for one inside it when its segment is reached.
    for (unsigned j = 64; j < 64 + 3; ++j)
      if (block[j] >= 0x80 && lowers_to_ascii_at(block + j)) starts |= ~std::uint64_t{0} << (j - 3);

    // Most blocks hold no character but ASCII and plain ones: one segment then covers it all.
    // A character that ends past the block is passed over whole.
    unsigned reach = 64;
    std::uint64_t chars = 0, char_bytes = 0;
    bool plain = true;
    for (std::uint64_t rest = non_ascii; rest;) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(rest));
      char32_t c = 0;
      std::size_t width = 0;
      if (!decode_multibyte(bytes, size, pos + at, c, width)) [[unlikely]]
        return false;
      if (!(lower_form(c) & kPlain)) {
        plain = false;
        break;
      }
      ++chars;
      char_bytes += width;
      const unsigned end = at + static_cast<unsigned>(width);
      if (end >= 64) {
        reach = end;
        break;
      }
      rest &= ~std::uint64_t{0} << end;
    }
    if (plain) {
      white_segment(white, pos, 0, 64);
      phrase_segment(starts, pos, 0, 64);
      // Bytes of a character past the block change nothing: its first byte, stepped or jumped
      // over, has already reset the automaton and the white-space run.
      multibyte_chars += chars;
      multibyte_bytes += char_bytes;
      pos += reach;
      continue;
    }

    unsigned i = 0;
    while (i < 64) {
      const std::uint64_t later = non_ascii >> i;
      const unsigned segment_end = later ? i + static_cast<unsigned>(std::countr_zero(later)) : 64;
      if (segment_end > i) {
        if (segment_end < 64 && lowers_to_ascii_at(block + segment_end)) {
          const unsigned from = segment_end >= i + 3 ? segment_end - 3 : i;
          starts |= ((std::uint64_t{1} << segment_end) - 1) & ~((std::uint64_t{1} << from) - 1);
        }
        white_segment(white, pos, i, segment_end);
        phrase_segment(starts, pos, i, segment_end);
      }
      if (segment_end == 64) {
        i = 64;
        break;
      }
      std::size_t at = pos + segment_end;
      if (!multibyte(at)) return false;
      i = static_cast<unsigned>(at - pos);
    }
    pos += i;
  }
  return true;
}

// None when the input is not UTF-8.
std::optional<PassFacts> scan_pass(std::string_view text) {
  Pass pass(text);
  std::size_t pos = 0;
  static const bool vector_unit = __builtin_cpu_supports("avx2");
  if (vector_unit && !pass.vector_blocks(pos)) return std::nullopt;
  if (!pass.scalar(pos)) return std::nullopt;
  return pass.finish();
}

bool is_char_boundary(std::string_view text, std::uint64_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ScanFlag phrase_flag(std::string_view text, const std::string& label, const Phrase& phrase, std::size_t start) {
  const Family& family = kFamilies[phrase.family];
  ScanFlag flag;
  flag.category = family.category;
  flag.severity = family.severity;
  flag.start = start;
  flag.end = start + phrase.text.size();
  flag.matched_excerpt = injection_excerpt(text, start, phrase.text.size());
  flag.explanation = label;
  flag.explanation += family.text;
  if (family.quote_phrase) {
    flag.explanation += phrase.text;
    flag.explanation += family.tail;
  }
  return flag;
}

ScanResult scan_utf8(std::string_view text, const PassFacts& facts, std::string_view source_kind) {
  ScanResult result;
  const std::string label = untrusted_source_label(source_kind);
  for (std::size_t p = 0; p < kPhraseCount; ++p)
    if (facts.found[p] != std::string_view::npos)
      result.flags.push_back(phrase_flag(text, label, kPhrases[p], facts.found[p]));

  result.chars_scanned = facts.chars;
  if (facts.rtl_override) {
    result.flags.push_back({"encoding_evasion", ScanSeverity::high, *facts.rtl_override, *facts.rtl_override + 3,
                            "U+202E (RIGHT-TO-LEFT OVERRIDE)",
                            label + " contains the RTL-override character (U+202E), used to visually disguise text "
                                    "\u2014 almost never benign in plain content."});
  }
  if (facts.zero_width >= kZeroWidthThreshold) {
    const std::string count = std::to_string(facts.zero_width);
    result.flags.push_back({"encoding_evasion", ScanSeverity::medium, 0, text.size(), count + " zero-width chars",
                            label + " contains " + count +
                                " zero-width joiner/non-joiner chars \u2014 sometimes used to hide instructions "
                                "from human inspection while feeding them to an LLM."});
  }
  if (facts.pad_length >= kPadThresholdBytes) {
    const std::string length = std::to_string(facts.pad_length);
    result.flags.push_back({"pad_attack", ScanSeverity::medium, facts.pad_start, facts.pad_start + facts.pad_length,
                            length + " consecutive whitespace chars",
                            label + " contains a " + length +
                                "-char run of whitespace, sometimes used to push real instructions out of an LLM's "
                                "effective context window."});
  }

  if (result.flags.empty()) return result;
  result.flagged = true;
  bool blocking_category = false;
  for (const auto& flag : result.flags) {
    result.severity = std::max(result.severity, flag.severity);
    if (flag.category == "tool_abuse" || flag.category == "credential_exfiltration") blocking_category = true;
  }
  result.recommendation = result.severity == ScanSeverity::high && blocking_category
                              ? ScanRecommendation::block
                              : ScanRecommendation::allow_with_warning;
  return result;
}

}  // namespace

std::string_view scan_severity_name(ScanSeverity severity) {
  switch (severity) {
    case ScanSeverity::none:
      return "none";
    case ScanSeverity::low:
      return "low";
    case ScanSeverity::medium:
      return "medium";
    case ScanSeverity::high:
      return "high";
  }
  return "none";
}

std::string_view scan_recommendation_name(ScanRecommendation recommendation) {
  switch (recommendation) {
    case ScanRecommendation::allow:
      return "allow";
    case ScanRecommendation::allow_with_warning:
      return "allow_with_warning";
    case ScanRecommendation::sanitize_and_allow:
      return "sanitize_and_allow";
    case ScanRecommendation::block:
      return "block";
  }
  return "allow";
}

std::vector<std::string_view> prompt_injection_phrases() {
  std::vector<std::string_view> out;
  for (const auto& phrase : kPhrases) out.push_back(phrase.text);
  return out;
}

std::string untrusted_source_label(std::string_view source_kind) {
  for (const auto& row : kSourceLabels)
    if (row.kind == source_kind) return std::string(row.label);
  return "Untrusted input (" + std::string(source_kind) + ")";
}

std::string injection_excerpt(std::string_view text, std::uint64_t start, std::uint64_t length) {
  const std::uint64_t from = start > kExcerptContextBytes ? start - kExcerptContextBytes : 0;
  const std::uint64_t to =
      std::min<std::uint64_t>(text.size(), saturating_add(saturating_add(start, length), kExcerptContextBytes));
  // Lower-casing can move offsets past the input's end or into a character: no excerpt then.
  if (from > to || !is_char_boundary(text, from) || !is_char_boundary(text, to)) return {};
  std::string_view piece = text.substr(from, to - from);
  std::string excerpt;
  if (text::scalar_count(piece) > kExcerptMaxChars) {
    excerpt = text::cut_scalars(piece, kExcerptMaxChars);
    excerpt += "\u2026";
  } else {
    excerpt = piece;
  }
  std::replace(excerpt.begin(), excerpt.end(), '\r', ' ');
  std::replace(excerpt.begin(), excerpt.end(), '\n', ' ');
  return excerpt;
}

ScanResult scan_prompt_injection(std::string_view text, std::string_view source_kind) {
  // Offsets and excerpts are defined on well-formed text; a caller's raw bytes are read as their
  // lossy decoding, so every excerpt stays valid UTF-8.
  if (auto facts = scan_pass(text)) return scan_utf8(text, *facts, source_kind);
  const std::string clean = text::lossy_utf8(text);
  return scan_utf8(clean, *scan_pass(clean), source_kind);
}

nlohmann::ordered_json scan_result_json(const ScanResult& result) {
  nlohmann::ordered_json flags = nlohmann::ordered_json::array();
  for (const auto& flag : result.flags) {
    nlohmann::ordered_json f;
    f["category"] = flag.category;
    f["severity"] = scan_severity_name(flag.severity);
    f["start"] = flag.start;
    f["end"] = flag.end;
    f["matched_excerpt"] = flag.matched_excerpt;
    f["explanation"] = flag.explanation;
    flags.push_back(std::move(f));
  }
  nlohmann::ordered_json out;
  out["flagged"] = result.flagged;
  out["severity"] = scan_severity_name(result.severity);
  out["flags"] = std::move(flags);
  out["recommendation"] = scan_recommendation_name(result.recommendation);
  out["chars_scanned"] = result.chars_scanned;
  return out;
}

std::string serialize_scan_result(const ScanResult& result) { return orrivel::json::dump_compact(scan_result_json(result)); }

nlohmann::ordered_json scan_result_to_value(const std::optional<ScanResult>& result) {
  if (!result) return nullptr;
  return scan_result_json(*result);
}

void audit_scanner_flag(const ScanResult& result, std::string_view subject, std::string_view surface) {
  if (result.flags.empty()) return;
  const ScanFlag* top = &result.flags.front();
  for (const auto& flag : result.flags)
    if (flag.severity > top->severity) top = &flag;

  std::vector<std::string> categories;
  std::string distinct;
  for (const auto& flag : result.flags) {
    categories.push_back(flag.category);
    if (std::count(categories.begin(), categories.end(), flag.category) == 1) {
      if (!distinct.empty()) distinct += ", ";
      distinct += flag.category;
    }
  }

  AuditEvent event;
  event.kind = "safety.scan." + top->category;
  event.severity = top->severity == ScanSeverity::high ? "warning" : "info";
  event.summary = "Scanner flagged " + std::string(subject) + ": " + distinct;
  event.surface = surface;
  event.details = nlohmann::json{
      {"subject", subject},
      {"severity", scan_severity_name(result.severity)},
      {"recommendation", scan_recommendation_name(result.recommendation)},
      {"categories", categories},
      {"flagCount", result.flags.size()},
      {"charsScanned", result.chars_scanned},
  };
  (void)audit_log_append(std::move(event));
}

void register_safety_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  registry.add({"safety_scan",
                {{"text", ArgType::string}, {"sourceKind", ArgType::string, true}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  const auto& text = args["text"].get_ref<const std::string&>();
                  const std::string source_kind =
                      args.contains("sourceKind") ? args["sourceKind"].get<std::string>() : "unknown";
                  return scan_result_json(scan_prompt_injection(text, source_kind));
                }});
}

}  // namespace orrivel
