// One pass of the miner: from the turn log to at most one saved, uploaded and remembered skill.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/core.h>

#include "bridge/adaptation.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/self_healing.h"
#include "bridge/skills.h"
#include "bridge/text.h"

namespace orrivel::adaptation {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTurnLog = "turn-log.jsonl";
constexpr std::string_view kSeenList = "seen-fingerprints.jsonl";
constexpr std::string_view kStateFile = "miner-state.json";
// A log of 30,000 records is a few megabytes; this only refuses a runaway file.
constexpr std::uint64_t kMaxInputBytes = 512ull << 20;


bool present(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file as UTF-8 text; a read failure or text that is not UTF-8 is io.
Result<std::string> read_utf8(const stdfs::path& path) {
  auto bytes = fs::read_file_bounded(path, kMaxInputBytes);
  if (!bytes) return fail(io_error(bytes.error().message()));
  if (!text::is_valid_utf8(*bytes)) return fail(io_error("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::optional<MinerState> parse_state(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto mined = json::read_optional_field<std::string>(*value, "lastMinedAt");
  auto observed = json::read_field<std::uint64_t>(*value, "turnsObserved");
  auto triggered = json::read_field<std::uint64_t>(*value, "turnsAtLastTrigger");
  if (!mined || !observed || !triggered) return std::nullopt;
  return MinerState{mined->value, *observed, *triggered};
}

Result<MinerState> load_state() {
  const stdfs::path path = TRY(skills::adaptation_dir()) / kStateFile;
  if (!present(path)) return MinerState{};
  return parse_state(TRY(read_utf8(path))).value_or(MinerState{});
}

std::map<std::string, std::string> load_seen() {
  auto path = seen_fingerprints_path();
  if (!path) return {};
  auto bytes = fs::read_file_bounded(*path, kMaxInputBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return parse_seen_list(*bytes);
}

// One compact {"key","action","ts"} line; any failure only means the group comes up again.
void remember(const std::string& key, const std::string& action) {
  auto path = seen_fingerprints_path();
  if (!path) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["key"] = key;
  line["action"] = action;
  line["ts"] = skills::utc_timestamp_now();
  fs::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  (void)fs::write_all(fd.get(), json::dump_compact(line) + "\n");
}

Status store_state(MinerState state) {
  const stdfs::path dir = TRY(skills::adaptation_dir());
  state.lastMinedAt = skills::utc_timestamp_now();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lastMinedAt"] = *state.lastMinedAt;
  out["turnsObserved"] = state.turnsObserved;
  out["turnsAtLastTrigger"] = state.turnsAtLastTrigger;
  fs::DurableWrite options;
  options.temp_path = dir / "miner-state.json.tmp";
  auto written = fs::write_durable_steps(dir / kStateFile, json::dump_pretty(out), options);
  if (!written) return fail(io_error(written.error().error.message()));
  return {};
}

Result<std::vector<TurnFingerprint>> load_turns() {
  const stdfs::path path = TRY(skills::adaptation_dir()) / kTurnLog;
  if (!present(path)) return std::vector<TurnFingerprint>{};
  return parse_turn_log(TRY(read_utf8(path)));
}

void install_locally(const DerivedSkill& skill) {
  auto saved = self_healing::save_skill(skill.name, skill.content, skill.description);
  if (saved) diagnostic_line("[adaptation] installed derived skill locally at " + saved->path);
  else
    diagnostic_line(fmt::format("[adaptation] local install of {} failed: {} ({})", skill.name, saved.error().message,
                    saved.error().kind));
}

std::string upload(const DerivedSkill& skill) {
  skill_authoring::ProposeCandidateArgs candidate;
  candidate.kind = "skill";
  candidate.name = skill.name;
  candidate.description = skill.description;
  candidate.content = skill.content;
  candidate.allowedTools = std::vector<std::string>{};
  auto outcome = skills::upload_skill_candidate(candidate);
  if (outcome) return outcome->action;
  diagnostic_line(fmt::format("[adaptation] upload of {} failed, keeping the local install: {}", skill.name,
                  outcome.error().message));
  return "local_only";
}

}  // namespace

Result<stdfs::path> seen_fingerprints_path() { return TRY(skills::adaptation_dir()) / kSeenList; }

Result<std::optional<std::string>> run_adaptation_pass() {
  const std::vector<TurnFingerprint> turns = TRY(load_turns());
  if (turns.empty()) return std::nullopt;
  const std::vector<TurnCluster> clusters = group_turns(turns);
  MinerState state = TRY(load_state());
  auto chosen = choose_cluster(clusters, load_seen());
  if (!chosen) return std::nullopt;
  const TurnCluster& cluster = clusters[*chosen];

  const DerivedSkill skill = derived_skill(cluster);
  if (candidate_needs_redaction(skill.content)) {
    // The count alone: the tokens are what the screen keeps on the device.
    diagnostic_line(fmt::format("[adaptation] candidate dropped by on-device redaction (cluster tokens: {})", cluster.tokens.size()));
    return std::nullopt;
  }
  install_locally(skill);
  const std::string action = upload(skill);
  remember(fingerprint_key(cluster.tokens), action);
  TRY(store_state(std::move(state)));
  if (action == "local_only" || action == "ship" || action == "drop") return skill.name;
  return std::nullopt;
}

void run_adaptation_miner() {
  auto outcome = run_adaptation_pass();
  if (!outcome) diagnostic_line("[adaptation] miner pass failed (ignored): " + outcome.error().message);
  else if (*outcome) diagnostic_line("[adaptation] miner proposed candidate `" + **outcome + "`");
}

}  // namespace orrivel::adaptation
