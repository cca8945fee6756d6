// The one normalisation of names and phrases, and the alias matcher retrieval ranks by.
#include <algorithm>
#include <unordered_set>

#include "bridge/instruction_registry.h"
#include "bridge/text.h"

namespace orrivel::instruction_registry {
namespace {

// Beyond ASCII the text helpers decide, so accented letters and non-Latin digits survive; whatever
// fails here acts as a separator.
bool kept(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return text::is_alphabetic(c) || text::is_numeric(c);
}

}  // namespace

std::string normalize_match_text(std::string_view input) {
  const std::string lower = text::to_lower_full(input);
  std::string out;
  out.reserve(lower.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const char32_t c = text::decode_next(lower, pos);
    if (!kept(c)) {
      // A separator is only noted, and only once there is output, so leading and trailing ones
      // vanish and runs collapse: "--Foo__Bar!" becomes "foo bar".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(lower, start, pos - start);
  }
  return out;
}

std::vector<AliasMatch> match_instruction_aliases(std::span<const InstructionRecord> records, std::string_view prompt) {
  const std::string normalized_prompt = normalize_match_text(prompt);
  std::vector<AliasMatch> matches;
  auto consider = [&](const InstructionRecord& record, const std::string& phrase) {
    // The phrase gets the same normalisation as the prompt, so case and punctuation never decide a
    // match; the match itself keeps the phrase as the record spells it.
    const std::string normalized = normalize_match_text(phrase);
    if (normalized == normalized_prompt)
      matches.push_back({record.instruction_id, phrase, true});
    else if (normalized_prompt.find(normalized) != std::string::npos)
      matches.push_back({record.instruction_id, phrase, false});
  };
  for (const InstructionRecord& record : records) {
    for (const std::string& phrase : record.aliases) consider(record, phrase);
    for (const std::string& phrase : record.trigger_phrases) consider(record, phrase);
  }
  // This order decides which match survives below: exact before contained, then the longer phrase
  // in bytes, then the id. Full ties stay in record order, aliases before trigger phrases.
  std::stable_sort(matches.begin(), matches.end(), [](const AliasMatch& a, const AliasMatch& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.phrase.size() != b.phrase.size()) return a.phrase.size() > b.phrase.size();
    return a.instruction_id < b.instruction_id;
  });
  std::unordered_set<std::string> seen;
  // Insertion fails for an id already seen, so each record keeps its first, best-ranked match.
  // This has to follow the sort.
  std::erase_if(matches, [&](const AliasMatch& m) { return !seen.insert(m.instruction_id).second; });
  return matches;
}

}  // namespace orrivel::instruction_registry
