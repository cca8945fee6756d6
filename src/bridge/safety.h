// The prompt-injection scanner: a pure function of a text and its source kind that looks for fixed
// phrase families, a right-to-left override, many zero-width characters and long white-space runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel {

namespace commands {
class CommandRegistry;
}

enum class ScanSeverity { none, low, medium, high };
enum class ScanRecommendation { allow, allow_with_warning, sanitize_and_allow, block };

struct ScanFlag {
  std::string category;
  ScanSeverity severity = ScanSeverity::none;
  std::uint64_t start = 0;  // byte offsets; a phrase's are in the lower-cased text
  std::uint64_t end = 0;
  std::string matched_excerpt;
  std::string explanation;
  bool operator==(const ScanFlag&) const = default;
};

struct ScanResult {
  bool flagged = false;
  ScanSeverity severity = ScanSeverity::none;
  std::vector<ScanFlag> flags;
  ScanRecommendation recommendation = ScanRecommendation::allow;
  std::uint64_t chars_scanned = 0;
  bool operator==(const ScanResult&) const = default;
};

// The whole text is always scanned; there is no length cap.
ScanResult scan_prompt_injection(std::string_view text, std::string_view source_kind);

// The fixed phrases the scanner looks for (in lower case, matched case-insensitively), in the
// order their flags come: for runs that compare another search over the same phrases.
std::vector<std::string_view> prompt_injection_phrases();

// The characters above U+007F whose full lower-case form holds an ASCII byte: İ and the Kelvin
// sign. Every other non-ASCII character lowers to bytes no phrase holds, which lets the scan pass
// over them (the tests hold this list against the case mapping for every code point).
inline constexpr char32_t kLowersToAscii[] = {U'\u0130', U'\u212A'};

std::string_view scan_severity_name(ScanSeverity severity);
std::string_view scan_recommendation_name(ScanRecommendation recommendation);

// "User input", "Fetched web page", ..., or "Untrusted input (<kind>)".
std::string untrusted_source_label(std::string_view source_kind);
// The input from 30 bytes before `start` to 30 bytes after the match: empty when a cut falls
// inside a character, at most 120 characters then "…", line breaks as spaces.
std::string injection_excerpt(std::string_view text, std::uint64_t start, std::uint64_t length);

// {flagged, severity, flags, recommendation, chars_scanned}, flags as {category, severity, start,
// end, matched_excerpt, explanation}.
nlohmann::ordered_json scan_result_json(const ScanResult& result);
std::string serialize_scan_result(const ScanResult& result);
// The "safety" member of a tool output: null without a scan.
nlohmann::ordered_json scan_result_to_value(const std::optional<ScanResult>& result);

// One audit event for a flagged scan: kind "safety.scan.<category>" of its most severe finding,
// severity "warning" for a high finding and "info" otherwise. Writes nothing for an unflagged
// scan; an append failure is dropped.
void audit_scanner_flag(const ScanResult& result, std::string_view subject, std::string_view surface);

void register_safety_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
