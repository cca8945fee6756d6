// Owner pairing by a six-digit code, shared by every channel a stranger could write to (the
// Telegram and Slack bots, authored adapters): minting a code, finding it in an inbound text, and
// the attempt budget that limits how many wrong codes one sender and all senders together may
// send before the sender is ignored or the code is retired.
//
// The channels keep the budget beside the code in their own files: the list of
// PairingAttemptRecord under "pairingAttempts" and a code-wide count of wrong codes. Whoever mints
// a code clears both together with storing it; a matched or retired code ends its budget. None of
// these functions touches a file or fails on input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::pairing_budget {

// A sender with this many wrong codes is no longer counted or answered on the current code.
inline constexpr std::uint32_t kWrongCodesPerSender = 5;
// The code-wide count may reach this; one more wrong code retires the code.
inline constexpr std::uint32_t kWrongCodesPerCode = 49;
// A new sender when this many are recorded retires the code.
inline constexpr std::size_t kSendersPerCode = 50;
// How long a code is valid after it was issued; the channels apply it.
inline constexpr std::uint64_t kPairingCodeValiditySecs = 600;

// One sender's wrong codes against the outstanding code. Senders are compared byte for byte.
struct PairingAttemptRecord {
  std::string sender{};
  std::uint32_t wrong = 0;
  bool operator==(const PairingAttemptRecord&) const = default;
};

// The stored list: an array of objects with the required "sender" (string) and "wrong" (u32);
// other keys are ignored. Errors have kind "parse" with the strict reader's texts.
Result<std::vector<PairingAttemptRecord>> read_pairing_attempts(const nlohmann::json& value);
// The value of the member "pairingAttempts" as every channel file writes it, always present:
// [{"sender", "wrong"}, ...] in that key order, [] when there is no record.
nlohmann::ordered_json serialize_pairing_attempts(const std::vector<PairingAttemptRecord>& attempts);

// Where a code's randomness comes from: one unsigned 32-bit draw per call.
using PairingDraw = std::function<std::uint32_t()>;

// Six ASCII digits, leading zeros kept, every code from 000000 to 999999 equally likely: draws
// above 4293999999 are discarded (the numbers up to it are an exact multiple of one million).
// Draws from the operating system's secure source, whose failure ends the process.
std::string generate_pairing_code();
// The same from `draw`: the test seam.
std::string generate_pairing_code(const PairingDraw& draw);

struct PairingMatch {
  enum class Kind { Matched, WrongCode, NoCode };
  Kind kind = Kind::NoCode;
  std::uint32_t wrong = 0;  // WrongCode: the wrong candidates found, at least 1
  bool operator==(const PairingMatch&) const = default;
};

// Looks for `code` in an inbound text. Only ASCII digits count. Matched when a maximal run of
// digits of the code's length equals it, or when all the text's digits joined equal it (a code
// typed with spaces or dashes). Otherwise every run of the code's length is a wrong candidate
// (saturating), and joined digits of that length that differ make at least one; none is NoCode.
// An empty code never matches.
PairingMatch match_pairing_code(std::string_view text, std::string_view code);

struct PairingBudgetOutcome {
  enum class Kind {
    TriesLeft,     // tries_left: what the sender has left (1 to 4)
    LastTry,       // this wrong code used the sender's fifth try
    SenderLocked,  // the sender had already used five: nothing was counted
    CodeRetired,   // the code-wide budget is spent: the caller must retire the code
  };
  Kind kind = Kind::TriesLeft;
  std::uint32_t tries_left = 0;
  bool operator==(const PairingBudgetOutcome&) const = default;
};

// Counts `wrong` wrong candidates from `sender` against the code's budget, changing `attempts`
// and `failed_total` in place; the caller saves its file afterwards. A locked sender changes
// nothing at all. The code-wide count is raised before anything else is judged and stays raised
// when the code retires (the caller clears it with the code); a 51st sender retires the code
// without being recorded. Additions saturate at the largest 32-bit value.
PairingBudgetOutcome record_pairing_failure(std::vector<PairingAttemptRecord>& attempts, std::uint32_t& failed_total,
                                            std::string_view sender, std::uint32_t wrong);

// Whether `sender` has used all of its wrong codes on the current code.
bool pairing_sender_locked(const std::vector<PairingAttemptRecord>& attempts, std::string_view sender);

struct PairingVerdict {
  enum class Kind {
    SenderLocked,  // the sender had already used five: nothing was looked at or counted
    NoCode,        // the text holds no candidate: nothing was counted
    Matched,       // the caller binds the sender and ends the code and its budget
    TriesLeft,     // tries_left: what the sender has left (1 to 4)
    LastTry,       // the sender has now used its fifth try
    CodeRetired,   // the code-wide budget is spent: the caller must retire the code
  };
  Kind kind = Kind::NoCode;
  std::uint32_t tries_left = 0;
  bool operator==(const PairingVerdict&) const = default;
};

// One inbound text from `sender` judged against `code` and its budget, the same way on every
// channel: a locked sender first, then the candidates of match_pairing_code in text order (the
// joined digits count as one), of which only as many are compared with the code as the sender and
// the code have tries left (the fewer of 5 minus the sender's wrong codes and 50 minus the
// code-wide count). When none of those equals the code, every candidate of the text counts as a
// wrong code through record_pairing_failure, changing `attempts` and `failed_total` in place. A
// match changes nothing: clearing the budget is the caller's, with the code. Expiry, replies and
// saving stay with the channel.
PairingVerdict judge_pairing_message(std::vector<PairingAttemptRecord>& attempts, std::uint32_t& failed_total,
                                     std::string_view sender, std::string_view text, std::string_view code);

}  // namespace orrivel::pairing_budget
