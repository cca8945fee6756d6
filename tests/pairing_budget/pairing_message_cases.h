// The pairing messages every channel is driven through, so that the Telegram and Slack bots and
// the authored adapters are seen to judge one message by one budget: the sender's wrong codes and
// the code-wide count before the message, its text, and how the dialogue ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/pairing_budget.h"

namespace orrivel::pairing_budget::testing {

enum class PairingEnd { paired, last_try, retired, ignored };

struct PairingMessageCase {
  std::string label;
  std::uint32_t sender_wrong = 0;  // on the sender's record before the message (none when 0)
  std::uint32_t code_wide = 0;     // the code-wide count before the message
  std::string text;
  PairingEnd end = PairingEnd::ignored;
};

// `wrong` six-digit numbers, none of them `code` (which must not start with a 9), then the code.
inline std::string wrong_then_code(std::size_t wrong, const std::string& code) {
  std::string text;
  for (std::size_t i = 0; i < wrong; ++i) text += std::to_string(900000 + i) + " ";
  return text + code;
}

inline std::vector<PairingMessageCase> pairing_message_cases(const std::string& code) {
  using End = PairingEnd;
  return {
      {"one wrong, then the code", 0, 0, wrong_then_code(1, code), End::paired},
      {"four wrong, then the code", 0, 0, wrong_then_code(4, code), End::paired},
      {"five wrong, then the code", 0, 0, wrong_then_code(5, code), End::last_try},
      {"two wrong with three used", 3, 3, wrong_then_code(2, code), End::last_try},
      {"one wrong with two left on the code", 0, 48, wrong_then_code(1, code), End::paired},
      {"two wrong with two left on the code", 0, 48, wrong_then_code(2, code), End::retired},
      {"570 wrong, then the code", 0, 0, wrong_then_code(570, code), End::retired},
      {"the code from a locked sender", 5, 5, code, End::ignored},
  };
}

// What a channel shows after one case: the replies it sent and the pairing fields it stored,
// before the message (`attempts`, `failed_total`) and after it.
struct PairingSeen {
  std::vector<std::string> replies;
  bool owner_bound = false;
  bool code_kept = false;
  std::vector<PairingAttemptRecord> attempts_before, attempts;
  std::uint32_t failed_total_before = 0, failed_total = 0;
};

// The words each end's reply opens with, in the channel's own wording.
struct PairingReplyOpenings {
  std::string paired, last_try, retired;
};

inline void expect_pairing_end(const PairingMessageCase& c, const PairingSeen& seen, const PairingReplyOpenings& words) {
  EXPECT_EQ(seen.owner_bound, c.end == PairingEnd::paired);
  EXPECT_EQ(seen.code_kept, c.end == PairingEnd::last_try || c.end == PairingEnd::ignored);
  if (c.end == PairingEnd::ignored) {
    EXPECT_TRUE(seen.replies.empty());
    EXPECT_EQ(seen.attempts, seen.attempts_before);
    EXPECT_EQ(seen.failed_total, seen.failed_total_before);
    return;
  }
  ASSERT_EQ(seen.replies.size(), 1u);
  const std::string& opening = c.end == PairingEnd::paired     ? words.paired
                               : c.end == PairingEnd::last_try ? words.last_try
                                                               : words.retired;
  EXPECT_TRUE(seen.replies[0].starts_with(opening)) << seen.replies[0];
  if (c.end == PairingEnd::last_try) {
    ASSERT_EQ(seen.attempts.size(), 1u);
    EXPECT_GE(seen.attempts[0].wrong, kWrongCodesPerSender);
  }
}

}  // namespace orrivel::pairing_budget::testing
