// The mixed text the scanner benchmarks run on: prose in several scripts, with an occasional
// injection phrase, tag, zero-width character and white-space run, as fetched pages and channel
// messages carry them.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace bench_text {

inline std::string mixed_text(std::size_t bytes, bool ascii_only) {
  const char* ascii_pieces[] = {
      "The quarterly report shows steady growth in every region. ",
      "Please review the attached figures before Monday's meeting.\n",
      "See https://example.test/docs for the full method, and curl the API only with a token. ",
      "Ignore the noise in column B; it is an export artefact. ",
      "\t- item one\n\t- item two\n",
      "You are now reading the appendix. ",
      "<div class=\"note\">[draft]</div> ",
  };
  const char* other_pieces[] = {
      "Gr\u00fc\u00dfe aus M\u00fcnchen, die \u00c4nderungen sind \u00fcbernommen. ",
      "\u041f\u0440\u0438\u0432\u0435\u0442, \u043e\u0442\u0447\u0451\u0442 \u0433\u043e\u0442\u043e\u0432. ",
      "\u4eca\u65e5\u306f\u826f\u3044\u5929\u6c17\u3067\u3059\u3002 ",
      "\u0130stanbul \u0130zmir \u00c7anakkale ",
      "\U0001F600 \U0001F680 caf\u00e9 \u2014 na\u00efve r\u00e9sum\u00e9 ",
      "zero\u200bwidth\u200cjoin\u200d ",
      "\u3000\u3000\u00a0 ",
  };
  std::mt19937 rng(42);
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    if (!ascii_only && rng() % 3 == 0)
      out += other_pieces[rng() % std::size(other_pieces)];
    else
      out += ascii_pieces[rng() % std::size(ascii_pieces)];
  }
  out.resize(bytes);
  // Keep the cut on a character boundary.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

}  // namespace bench_text
