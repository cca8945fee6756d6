// The turn log's records, their grouping and the choice of the group to propose.
#include <algorithm>

#include "bridge/adaptation.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::adaptation {
namespace {

constexpr std::size_t kDayKeyBytes = 10;
constexpr std::uint64_t kMinOccurrences = 10;
constexpr std::size_t kMinDistinctDays = 3;
constexpr double kMinSimilarity = 0.5;
constexpr double kSuccessRateFloor = 0.1;

// The first ten bytes, backed off to the start of a character cut in two.
std::string_view ten_bytes(std::string_view ts) { return text::cut_bytes(ts, kDayKeyBytes); }

std::optional<TurnFingerprint> parse_turn_line(std::string_view line) {
  auto value = json::parse_strict(line);
  if (!value) return std::nullopt;
  auto ts = json::read_field<std::string>(*value, "ts");
  auto tokens = json::read_field<std::vector<std::string>>(*value, "tokens");
  auto reply = json::read_field<std::string>(*value, "replySize");
  auto bucket = json::read_field<std::string>(*value, "durationBucket");
  auto success = json::read_field<bool>(*value, "success");
  if (!ts || !tokens || !reply || !bucket || !success) return std::nullopt;
  return TurnFingerprint{std::move(*ts), std::move(*tokens), std::move(*reply), std::move(*bucket), *success};
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

using TokenSet = std::vector<std::string_view>;

TokenSet token_set(const std::vector<std::string>& tokens) {
  TokenSet set(tokens.begin(), tokens.end());
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

double jaccard(const TokenSet& a, const TokenSet& b) {
  std::size_t shared = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) ++i;
    else if (*j < *i) ++j;
    else {
      ++shared;
      ++i;
      ++j;
    }
  }
  const std::size_t either = a.size() + b.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(either);
}

void join(TurnCluster& cluster, const TurnFingerprint& record) {
  ++cluster.count;
  if (auto day = day_key(record.ts); day && std::find(cluster.days.begin(), cluster.days.end(), *day) == cluster.days.end())
    cluster.days.push_back(std::move(*day));
  ++(record.success ? cluster.successes : cluster.failures);
  if (record.ts > cluster.most_recent) cluster.most_recent = record.ts;
  if (record.ts < cluster.first_seen) cluster.first_seen = record.ts;
}

TurnCluster open_cluster(const TurnFingerprint& record) {
  TurnCluster cluster;
  cluster.tokens = record.tokens;
  cluster.days.push_back(day_key(record.ts).value_or(std::string()));
  cluster.first_seen = record.ts;
  cluster.most_recent = record.ts;
  cluster.count = 1;
  cluster.successes = record.success ? 1 : 0;
  cluster.failures = record.success ? 0 : 1;
  return cluster;
}

double score(const TurnCluster& cluster) {
  const double rate = static_cast<double>(cluster.successes) / static_cast<double>(cluster.count);
  return static_cast<double>(cluster.count) * static_cast<double>(cluster.days.size()) * std::max(rate, kSuccessRateFloor);
}

}  // namespace

std::string date_prefix(std::string_view ts) {
  if (ts.size() <= kDayKeyBytes) return std::string(ts);
  return std::string(ten_bytes(ts));
}

std::optional<std::string> day_key(std::string_view ts) {
  if (ts.size() < kDayKeyBytes) return std::nullopt;
  if (ts.size() == kDayKeyBytes) return std::string(ts);
  return std::string(ten_bytes(ts));
}

std::vector<TurnFingerprint> parse_turn_log(std::string_view text) {
  std::vector<TurnFingerprint> records;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) continue;
    if (auto record = parse_turn_line(line)) records.push_back(std::move(*record));
  }
  if (records.size() > kMaxTurnRecords)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kMaxTurnRecords));
  return records;
}

std::vector<TurnCluster> group_turns(const std::vector<TurnFingerprint>& records) {
  std::vector<TurnCluster> clusters;
  // Views into the opening records' tokens, which outlive the loop.
  std::vector<TokenSet> sets;
  for (const TurnFingerprint& record : records) {
    if (record.tokens.empty()) continue;
    const TokenSet mine = token_set(record.tokens);
    std::size_t i = 0;
    while (i < sets.size() && jaccard(mine, sets[i]) < kMinSimilarity) ++i;
    if (i < sets.size()) {
      join(clusters[i], record);
      continue;
    }
    clusters.push_back(open_cluster(record));
    sets.push_back(token_set(record.tokens));
  }
  return clusters;
}

std::string fingerprint_key(const std::vector<std::string>& tokens) {
  std::vector<std::string> sorted = tokens;
  std::sort(sorted.begin(), sorted.end());
  std::string key;
  for (const std::string& token : sorted) {
    if (!key.empty() || &token != &sorted.front()) key += ',';
    key += token;
  }
  return key;
}

std::map<std::string, std::string> parse_seen_list(std::string_view text) {
  std::map<std::string, std::string> seen;
  json::ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto value = json::parse_strict(line, lenient);
    if (!value || !value->is_object()) continue;
    auto key = value->find("key");
    auto action = value->find("action");
    if (key == value->end() || action == value->end() || !key->is_string() || !action->is_string()) continue;
    seen[key->get<std::string>()] = action->get<std::string>();
  }
  return seen;
}

std::optional<std::size_t> choose_cluster(const std::vector<TurnCluster>& clusters,
                                          const std::map<std::string, std::string>& seen) {
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const TurnCluster& cluster = clusters[i];
    if (cluster.count < kMinOccurrences || cluster.days.size() < kMinDistinctDays) continue;
    if (seen.contains(fingerprint_key(cluster.tokens))) continue;
    const double mine = score(cluster);
    if (!best || mine >= best_score) {
      best = i;
      best_score = mine;
    }
  }
  return best;
}

}  // namespace orrivel::adaptation
