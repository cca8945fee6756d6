// The derived skill's text from its template, and the on-device screen it must pass.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/core.h>

#include "bridge/adaptation.h"
#include "bridge/text.h"

namespace orrivel::adaptation {
namespace {

constexpr std::string_view kEmailPattern = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";
constexpr std::string_view kPhonePattern = "\\+?1?[ .-]?\\(?\\d{3}\\)?[ .-]?\\d{3}[ .-]?\\d{4}";
constexpr std::string_view kJwtPattern = "eyJ[A-Za-z0-9_-]{10,}\\.eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}";
constexpr std::string_view kTokenTail = "[A-Za-z0-9_-]{20,}";
constexpr std::size_t kLiteralTokenChars = 20;
constexpr std::size_t kJwtSegmentChars = 10;

// The key prefixes of the common API keys and access tokens: OpenAI, Anthropic, Stripe live
// secret and restricted keys, GitHub personal, server, OAuth, user-to-server and refresh tokens,
// AWS long-term and temporary access key ids.
constexpr std::array<std::string_view, 11> kSecretPrefixes = {"sk-",  "sk-ant-", "sk_live_", "rk_live_",
                                                              "ghp_", "ghs_",    "gho_",     "ghu_",
                                                              "ghr_", "AKIA",    "ASIA"};
constexpr std::array<std::string_view, 3> kHomePaths = {"/Users/", "/home/", "C:\\Users\\"};

bool ascii_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool token_char(unsigned char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-'; }

bool email_local_char(unsigned char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool matches_email(std::string_view text) {
  for (std::size_t p = 1; p + 1 < text.size(); ++p) {
    if (text[p] != '@') continue;
    if (!email_local_char(static_cast<unsigned char>(text[p - 1]))) continue;
    bool dotted = false;
    std::size_t letters = 0;
    for (std::size_t q = p + 1; q < text.size(); ++q) {
      const auto c = static_cast<unsigned char>(text[q]);
      if (c == '.') {
        dotted = true;
        letters = 0;
      } else if (ascii_alpha(c)) {
        if (dotted) ++letters;
      } else if (ascii_digit(c) || c == '-') {
        if (dotted) letters = 0;
      } else {
        break;
      }
    }
    if (dotted && letters >= 2) return true;
  }
  return false;
}

bool phone_separator(char32_t c) { return c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.'; }

// Scans of at most 16 passed-over characters, each ending at the 11th digit.
bool matches_phone(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) chars.push_back(text::decode_next(text, at));
  std::size_t start = 0;
  while (start < chars.size()) {
    std::size_t digits = 0, read = 0;
    while (start + read < chars.size()) {
      const char32_t c = chars[start + read];
      const std::size_t number = read + 1;
      if (c >= U'0' && c <= U'9') {
        ++digits;
        ++read;
        if (digits == 11) break;
      } else if (phone_separator(c)) {
        ++read;
        if (number >= 17) break;
      } else {
        break;
      }
    }
    if (digits == 10 || digits == 11) return true;
    start += read > 0 ? read : 1;
  }
  return false;
}

std::size_t token_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && token_char(static_cast<unsigned char>(text[end]))) ++end;
  return end - from;
}

bool matches_jwt(std::string_view text) {
  // A segment of at least ten token characters at `from`; its end, or none.
  auto segment = [&](std::size_t from) -> std::optional<std::size_t> {
    const std::size_t run = token_run(text, from);
    if (run < kJwtSegmentChars) return std::nullopt;
    return from + run;
  };
  auto dot_at = [&](std::size_t at) { return at < text.size() && text[at] == '.'; };
  for (std::size_t i = text.find("eyJ"); i != std::string_view::npos; i = text.find("eyJ", i + 1)) {
    if (i + 3 >= text.size()) break;
    auto first = segment(i + 3);
    if (!first || !dot_at(*first)) continue;
    const std::size_t second_start = *first + 1;
    if (text.substr(second_start, 3) != "eyJ" || second_start + 3 >= text.size()) continue;
    auto second = segment(second_start + 3);
    if (!second || !dot_at(*second)) continue;
    if (segment(*second + 1)) return true;
  }
  return false;
}

bool matches_literal(std::string_view text, std::string_view pattern) {
  const std::size_t bracket = pattern.find('[');
  if (bracket == std::string_view::npos) return false;
  std::string literal;
  for (char c : pattern.substr(0, bracket))
    if (c != '\\') literal += c;
  if (literal.empty()) return false;
  for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + 1)) {
    const std::size_t after = at + literal.size();
    if (after < text.size() && token_run(text, after) >= kLiteralTokenChars) return true;
  }
  return false;
}

std::string escaped_prefix_pattern(std::string_view prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (std::string_view("\\.+*?()[]{}|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + std::string(kTokenTail);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The whole skill text of the template, each line ended by a line feed.
std::string fill_template(const std::string& slug, const std::string& topics, std::uint64_t count, std::size_t days,
                          const std::string& first, const std::string& recent, std::uint64_t rate) {
  return fmt::format(
      "---\n"
      "name: derived-{0}\n"
      "kind: planning-hint\n"
      "priority: 40\n"
      "description: Auto-derived from your own usage. You repeated this kind of request {2} times across {3} "
      "different days (first seen {4}, most recent {5}). This skill captures the workflow shape so the agent can "
      "streamline it next time.\n"
      "tools: []\n"
      "trigger: every-turn\n"
      "---\n"
      "\n"
      "# derived-{0}\n"
      "\n"
      "## What you do\n"
      "\n"
      "When the user's request involves any of these topics: **{1}**, take this as a recurring workflow rather "
      "than a one-off and prefer the streamlined path described below.\n"
      "\n"
      "## Observed pattern\n"
      "\n"
      "| Metric | Value |\n"
      "|---|---|\n"
      "| Occurrences | {2} |\n"
      "| Distinct days seen | {3} |\n"
      "| First seen | {4} |\n"
      "| Most recent | {5} |\n"
      "| Success rate | {6}% |\n"
      "\n"
      "## Playbook\n"
      "\n"
      "1. Acknowledge the topic in one short line so the user sees you recognized it.\n"
      "2. Run the canonical tool set the agent has used for this topic before (the runtime tracks per-skill "
      "memory; reuse what worked).\n"
      "3. If the operation has a destructive step, surface a one-line summary before executing it \u2014 the "
      "standard approval flow gates the actual action.\n"
      "4. Narrate the outcome in one short line (per `agency-bias` \u2014 act, don't ask).\n"
      "\n"
      "## Why this is auto-derived, not hand-written\n"
      "\n"
      "This skill was generated by your local adaptation loop based on patterns in your usage and submitted "
      "(anonymously) to Lumivane for review. The exact phrasing came from a deterministic template, not an LLM "
      "\u2014 your actual prompt content was never transmitted. The audit pipeline ran on the candidate before it "
      "left your machine and again on the server.\n"
      "\n"
      "If the topic list above doesn't actually describe a real workflow you do, the skill won't be approved and "
      "won't ship to other users. If it does, you'll see a refined version of it in a future Lumivane release.\n",
      slug, topics, count, days, first, recent, rate);
}

}  // namespace

bool redact_candidate(std::string_view text, std::string_view pattern) {
  if (pattern == kEmailPattern) return matches_email(text);
  if (pattern == kPhonePattern) return matches_phone(text);
  if (pattern == kJwtPattern) return matches_jwt(text);
  return matches_literal(text, pattern);
}

bool candidate_needs_redaction(std::string_view content) {
  if (redact_candidate(content, kEmailPattern)) return true;
  if (redact_candidate(content, kPhonePattern)) return true;
  for (std::string_view prefix : kSecretPrefixes) {
    if (content.find(prefix) == std::string_view::npos) continue;
    if (redact_candidate(content, escaped_prefix_pattern(prefix))) return true;
  }
  if (redact_candidate(content, kJwtPattern)) return true;
  return std::any_of(kHomePaths.begin(), kHomePaths.end(),
                     [&](std::string_view path) { return content.find(path) != std::string_view::npos; });
}

DerivedSkill derived_skill(const TurnCluster& cluster) {
  std::vector<std::string> sorted = cluster.tokens;
  std::sort(sorted.begin(), sorted.end());
  const std::string slug = joined(sorted, "-");
  const std::size_t days = cluster.days.size();
  // The nearest whole percentage, a half going up.
  const double percent = static_cast<double>(cluster.successes) * 100.0 / static_cast<double>(cluster.count);
  const auto rate = static_cast<std::uint64_t>(std::floor(percent + 0.5));
  std::string content = fill_template(slug, joined(sorted, ", "), cluster.count, days, date_prefix(cluster.first_seen),
                                      date_prefix(cluster.most_recent), rate);
  content.resize(text::cut_scalars(content, kMaxContentScalars).size());
  return DerivedSkill{"derived-" + slug,
                      fmt::format("Auto-derived from recurring local usage ({} times across {} days).", cluster.count, days),
                      std::move(content)};
}

}  // namespace orrivel::adaptation
