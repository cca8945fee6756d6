#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bridge/json_strict.h"
#include "bridge/pairing_budget.h"
#include "bridge/secure_random.h"

namespace orrivel::pairing_budget {
namespace {

// 4294000000 numbers (0 to this) are 4294 times one million: taking them alone keeps every code
// equally likely.
constexpr std::uint32_t kLargestFairDraw = 4293999999u;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t os_draw() {
  std::array<std::uint8_t, 4> bytes{};
  secure_random_bytes(bytes);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

struct CandidateScan {
  bool matched = false;
  std::uint32_t candidates = 0;  // all of the text's candidates, saturating; 0 when matched
};

// The candidates are the maximal digit runs of the code's length, in text order, and the joined
// digits when they have the code's length and no run has (else the joined digits are that run).
// Only the first `compared` are compared with the code, so a text packed with numbers cannot try
// more than its sender may.
CandidateScan scan_candidates(std::string_view text, std::string_view code, std::uint32_t compared) {
  // An empty code would "match" every text without digits.
  if (code.empty()) return {};
  CandidateScan scan;
  std::size_t joined_digits = 0;
  std::string joined;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    const std::string_view run = text.substr(start, i - start);
    joined_digits += run.size();
    if (joined.size() <= code.size()) joined.append(run);
    if (run.size() != code.size()) continue;
    if (scan.candidates < compared && run == code) return {true, 0};
    scan.candidates = saturating_add(scan.candidates, 1);
  }
  if (joined_digits == code.size() && scan.candidates == 0) {
    if (compared > 0 && joined == code) return {true, 0};
    scan.candidates = 1;
  }
  return scan;
}

}  // namespace

Result<std::vector<PairingAttemptRecord>> read_pairing_attempts(const nlohmann::json& value) {
  if (!value.is_array()) return fail(json::invalid_type_error(value, "a sequence"));
  std::vector<PairingAttemptRecord> attempts;
  attempts.reserve(value.size());
  for (const nlohmann::json& element : value) {
    if (!element.is_object()) return fail(json::invalid_type_error(element, "struct PairingAttemptRecord"));
    PairingAttemptRecord record;
    record.sender = TRY(json::read_field<std::string>(element, "sender"));
    record.wrong = TRY(json::read_field<std::uint32_t>(element, "wrong"));
    attempts.push_back(std::move(record));
  }
  return attempts;
}

nlohmann::ordered_json serialize_pairing_attempts(const std::vector<PairingAttemptRecord>& attempts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PairingAttemptRecord& record : attempts) {
    nlohmann::ordered_json element;
    element["sender"] = record.sender;
    element["wrong"] = record.wrong;
    list.push_back(std::move(element));
  }
  return list;
}

std::string generate_pairing_code() { return generate_pairing_code(os_draw); }

std::string generate_pairing_code(const PairingDraw& draw) {
  std::uint32_t value = draw();
  while (value > kLargestFairDraw) value = draw();
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%06u", static_cast<unsigned>(value % 1000000u));
  return std::string(text.data(), 6);
}

PairingMatch match_pairing_code(std::string_view text, std::string_view code) {
  const CandidateScan scan = scan_candidates(text, code, std::numeric_limits<std::uint32_t>::max());
  if (scan.matched) return {PairingMatch::Kind::Matched, 0};
  if (scan.candidates == 0) return {};
  return {PairingMatch::Kind::WrongCode, scan.candidates};
}

PairingBudgetOutcome record_pairing_failure(std::vector<PairingAttemptRecord>& attempts, std::uint32_t& failed_total,
                                            std::string_view sender, std::uint32_t wrong) {
  using Kind = PairingBudgetOutcome::Kind;
  auto record = std::find_if(attempts.begin(), attempts.end(),
                             [&](const PairingAttemptRecord& r) { return r.sender == sender; });
  // Before any counting: a locked sender must not be able to run the code-wide count up.
  if (record != attempts.end() && record->wrong >= kWrongCodesPerSender) return {Kind::SenderLocked, 0};
  failed_total = saturating_add(failed_total, wrong);
  if (failed_total > kWrongCodesPerCode) return {Kind::CodeRetired, 0};
  std::uint32_t used = 0;
  if (record != attempts.end()) {
    record->wrong = saturating_add(record->wrong, wrong);
    used = record->wrong;
  } else {
    if (attempts.size() >= kSendersPerCode) return {Kind::CodeRetired, 0};
    attempts.push_back({std::string(sender), wrong});
    used = wrong;
  }
  if (used >= kWrongCodesPerSender) return {Kind::LastTry, 0};
  return {Kind::TriesLeft, kWrongCodesPerSender - used};
}

bool pairing_sender_locked(const std::vector<PairingAttemptRecord>& attempts, std::string_view sender) {
  for (const PairingAttemptRecord& record : attempts)
    if (record.sender == sender) return record.wrong >= kWrongCodesPerSender;
  return false;
}

PairingVerdict judge_pairing_message(std::vector<PairingAttemptRecord>& attempts, std::uint32_t& failed_total,
                                     std::string_view sender, std::string_view text, std::string_view code) {
  using Kind = PairingVerdict::Kind;
  // The sender's record as record_pairing_failure finds it: the first of its name.
  const auto record = std::ranges::find(attempts, sender, &PairingAttemptRecord::sender);
  const std::uint32_t sender_wrong = record == attempts.end() ? 0 : record->wrong;
  // Before the match: a locked sender must not be able to try the code uncounted.
  if (sender_wrong >= kWrongCodesPerSender) return {Kind::SenderLocked, 0};
  const std::uint32_t sender_tries = kWrongCodesPerSender - sender_wrong;
  const std::uint32_t code_tries = failed_total <= kWrongCodesPerCode ? kWrongCodesPerCode + 1 - failed_total : 0;
  const CandidateScan scan = scan_candidates(text, code, std::min(sender_tries, code_tries));
  if (scan.matched) return {Kind::Matched, 0};
  if (scan.candidates == 0) return {Kind::NoCode, 0};
  const PairingBudgetOutcome budget = record_pairing_failure(attempts, failed_total, sender, scan.candidates);
  switch (budget.kind) {
    case PairingBudgetOutcome::Kind::TriesLeft:
      return {Kind::TriesLeft, budget.tries_left};
    case PairingBudgetOutcome::Kind::LastTry:
      return {Kind::LastTry, 0};
    case PairingBudgetOutcome::Kind::SenderLocked:
      return {Kind::SenderLocked, 0};
    case PairingBudgetOutcome::Kind::CodeRetired:
      return {Kind::CodeRetired, 0};
  }
  return {Kind::CodeRetired, 0};
}

}  // namespace orrivel::pairing_budget
