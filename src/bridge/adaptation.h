// The on-device adaptation miner: once per desktop start it groups the turn log's records by
// their topic tokens, turns the best group that recurred on enough days into a planning-hint
// skill written from a fixed template (never from model output), screens that text for personal
// data and secrets, saves it locally, offers it through the candidate upload and remembers the
// group so it is never proposed twice.
//
// Files in `~/.orrivel-studio/adaptation` (skills::adaptation_dir): `turn-log.jsonl` (read only;
// nothing in this system writes it), `seen-fingerprints.jsonl` (appended), `miner-state.json`
// (through miner-state.json.tmp and a rename).
//
// A pass fails with: the adaptation directory's error; io with the system's text when the turn
// log or the state file cannot be read ("stream did not contain valid UTF-8" for a log that is not
// UTF-8) or the state cannot be written; invalid "serialize state: ..." (unreachable in practice).
// Everything else is reported on standard error with the "[adaptation]" prefix and passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"

namespace orrivel::adaptation {

// One line of the turn log; all five fields are required.
struct TurnFingerprint {
  std::string ts{};
  std::vector<std::string> tokens{};
  std::string replySize{};
  std::string durationBucket{};
  bool success = false;
};

// A group of similar records, for one pass.
struct TurnCluster {
  std::vector<std::string> tokens{};  // the opening record's, as it had them
  std::vector<std::string> days{};    // distinct day keys in order of first appearance
  std::string first_seen{};
  std::string most_recent{};
  std::uint64_t count = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
};

struct MinerState {
  std::optional<std::string> lastMinedAt{};
  std::uint64_t turnsObserved = 0;
  std::uint64_t turnsAtLastTrigger = 0;
};

inline constexpr std::size_t kMaxTurnRecords = 30'000;
inline constexpr std::size_t kMaxContentScalars = 8'000;

// ---- The pieces of a pass, in its order ----

// The records of a turn log's text: blank and unparsable lines skipped, the last 30,000 kept.
std::vector<TurnFingerprint> parse_turn_log(std::string_view text);
// Each record joins the first group (in creation order) whose token set it shares at least half
// of (Jaccard index); otherwise it opens a new group. Records without tokens are passed over.
std::vector<TurnCluster> group_turns(const std::vector<TurnFingerprint>& records);
// The tokens sorted by bytes (duplicates kept) and joined with ",".
std::string fingerprint_key(const std::vector<std::string>& tokens);
// The index of the group to propose: count >= 10, at least 3 days, key not seen; the highest
// count x days x max(success rate, 0.1), a tie going to the later group.
std::optional<std::size_t> choose_cluster(const std::vector<TurnCluster>& clusters,
                                          const std::map<std::string, std::string>& seen);
// The seen list's text: key -> action from each line that is an object whose `key` and `action`
// are strings, a later line replacing an earlier one.
std::map<std::string, std::string> parse_seen_list(std::string_view text);
// The first ten bytes (cut back to a character boundary), or the whole text when shorter.
std::string date_prefix(std::string_view ts);
// The same, but nothing for a text shorter than ten bytes.
std::optional<std::string> day_key(std::string_view ts);

struct DerivedSkill {
  std::string name;         // "derived-" + the sorted tokens joined with "-"
  std::string description;
  std::string content;      // the SKILL.md text, at most 8,000 Unicode scalar values
};
DerivedSkill derived_skill(const TurnCluster& cluster);

// Whether the text matches the pattern text: the e-mail, phone and JWT pattern texts have
// matchers of their own; any other pattern text is a literal (before its first "[", backslashes
// dropped) followed by at least 20 of [A-Za-z0-9_-].
bool redact_candidate(std::string_view text, std::string_view pattern);
// Whether the content holds personal data or a secret, by the checks in their order.
bool candidate_needs_redaction(std::string_view content);

// ---- The task ----

// `seen-fingerprints.jsonl` in the adaptation directory.
Result<std::filesystem::path> seen_fingerprints_path();

// One pass: the proposed candidate's name, nothing, or the error that ended it.
Result<std::optional<std::string>> run_adaptation_pass();
// One pass now and its outcome line on standard error (none when it ended with nothing). The
// set-up's task runs it once, 5 s after the desktop start.
void run_adaptation_miner();

}  // namespace orrivel::adaptation
