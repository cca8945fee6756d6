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
  // An empty code would "match" every text without digits.
  if (code.empty()) return {};
  std::uint32_t wrong = 0;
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
    joined.append(run);
    if (run.size() != code.size()) continue;
    if (run == code) return {PairingMatch::Kind::Matched, 0};
    wrong = saturating_add(wrong, 1);
  }
  if (joined.size() == code.size()) {
    if (joined == code) return {PairingMatch::Kind::Matched, 0};
    wrong = std::max<std::uint32_t>(wrong, 1);
  }
  if (wrong == 0) return {};
  return {PairingMatch::Kind::WrongCode, wrong};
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

}  // namespace orrivel::pairing_budget
