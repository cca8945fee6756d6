// The pairing messages every channel is driven through, so that the Telegram and Slack bots and
// the authored adapters are seen to judge one message by one budget: the sender's wrong codes and
// the code-wide count before the message, its text, and how the dialogue ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace orrivel::pairing_budget::testing
