// The agent runtime's configuration file `openclaw.json` in `agent-runtime` of the data
// directory: the template this system wants the outside runtime to use, the seed, heal and fill
// that keep the file in line with it, the repair telemetry, and the snapshot copies that make a
// repair reversible. The system writes this file; it never starts the program that reads it.
//
// Every file here is a generic JSON tree written with its object members in byte order of their
// keys at every level, two-space pretty form, no line feed after the last brace. Every write is
// durable (temporary file, flush, rename, directory flush) and owner-only (0600), since the file
// may come to hold tokens and a crash must never leave it torn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/agent.h"
#include "bridge/error.h"

namespace orrivel::agent {

inline constexpr std::string_view kRuntimeConfigName = "openclaw.json";
inline constexpr std::string_view kSeedSidecarName = "openclaw-seed.json";
inline constexpr std::string_view kPreHealPrefix = "openclaw.json.pre-heal.";
inline constexpr std::string_view kPreFillPrefix = "openclaw.json.pre-fill.";
inline constexpr std::string_view kPreRestorePrefix = "openclaw.json.pre-restore.";
inline constexpr std::string_view kClobberedPrefix = "openclaw.json.clobbered.";

// "YYYY-MM-DDTHH:MM:SSZ" in UTC from whole seconds (a clock before 1970 counts as 0).
std::string snapshot_timestamp();
// The same with every ":" as "-", as snapshot names carry it.
std::string file_timestamp();

// The pretty form of a configuration tree.
std::string config_text(const nlohmann::json& value);
// Writes a configuration file or a snapshot of one durably and owner-only; creates the directory
// (and its parents) when missing. The error message is the system's text.
Status write_config_file(const std::filesystem::path& path, std::string_view text);
// A new safety copy `dir`/`prefix`<file timestamp>, created and never replaced: when that name is
// taken (a copy of the same second), ".1", ".2", … is appended. Gives the path written.
Result<std::filesystem::path> write_config_snapshot(const std::filesystem::path& dir, std::string_view prefix,
                                                    std::string_view text);
// The file a rewrite of the live configuration at `file` writes: the file itself, or, when it is a
// symbolic link (a dotfiles setup), the regular file of this user it leads to, so that the link
// stays and keeps reaching the runtime. Fails with a one-line reason ("... is a link to ..., which
// is not a regular file owned by this user") for any other link target.
Result<std::filesystem::path> live_config_target(const std::filesystem::path& file);

// Adds to `target` every member of `tmpl` it lacks, recursing into members both have as objects;
// existing values of any other kind are never replaced. Each added member's JSON-pointer path
// (prefix + "/" + key) is appended to `added`, an added object once by its own path.
void merge_missing_fields(nlohmann::json& target, const nlohmann::json& tmpl, const std::string& prefix,
                          std::vector<std::string>& added);

// The route every managed model member should carry: the maker's route, or the OpenAI route when
// ORRIVEL_BRENIC_MODELS_ENABLED is "false" in any letter case.
struct ModelRoute {
  nlohmann::json value;  // {"fallbacks": [...], "primary": ...}
  std::string label;     // "brenic" or "rollback"
};
ModelRoute current_model_route();
// {"fallbacks": [], "primary": "reve/reve-create@20250915"}.
nlohmann::json managed_image_route();

// The whole configuration this system wants, for the workspace path W (the agent-runtime
// directory followed by "workspace"); reads the profile and the context mode at every call.
nlohmann::json runtime_config_template(std::string_view workspace);

// At start-up and from the consent command: seeds an absent file, heals one whose workspace
// points at the legacy runtime state (a path holding "openclaw-state" other than the workspace
// itself) or whose exec host is "local" (a pre-heal snapshot first),
// fills one this system owns (the sidecar says so), and leaves anything else alone. Never fails
// to its caller: every failure is one "[runtime-config] " line on standard error, and the file is
// left as it was before the failed step.
void seed_runtime_config();
// `openclaw-seed.json` in the data directory: {seededAt, seededBy "orrivel-studio", seededVersion}.
void write_seed_sidecar();
// Completes an owned file from the template without overwriting what the person chose; a
// pre-fill snapshot is written before any change, and nothing at all happens when nothing would
// change. The retired context plug-in's entry is never added back: the start-up containment
// removes it, and adding it again would make every start rewrite the file.
void fill_runtime_config(const std::filesystem::path& dir, const std::filesystem::path& file);

// ---- Repair telemetry: counts only, sent once by `curl` in the background, never looked at ----

std::string fill_event_body(std::size_t added);
std::string heal_event_body(std::size_t healed, std::size_t added);
// "<maker's web service>/api/orrivel/error-reports"; fixed in the build.
std::string config_repair_endpoint();
// Points the events elsewhere; for tests, which cannot reach the maker's service.
void set_config_repair_endpoint_for_testing(std::string url);
// Runs curl with the body as its --data argument and the endpoint taken literally (--globoff) and
// waits for it; every failure is silent.
void post_config_repair_event(std::string body);

// ---- Snapshots ----

// The keys of `snapshot` that `current` lacks, in byte order; empty unless both are objects.
std::vector<std::string> missing_top_level_keys(const nlohmann::json& current, const nlohmann::json& snapshot);
// "2026-12-15T00-34-24Z" → "2026-12-15T00:34:24Z", a ".N" after it kept ("…Z.1" → "…:24Z.1");
// anything else unchanged.
std::string saved_at_from_suffix(std::string_view suffix);
// The snapshot's text cut to 65,536 bytes on a character boundary, with the truncation note.
std::string snapshot_preview(std::string_view text);

// The pre-heal and clobbered snapshots in the agent-runtime directory that hold top-level
// sections the current file lacks, newest first.
AgentResult<nlohmann::ordered_json> list_recoverable_snapshots();

struct RestoreResult {
  std::uint64_t restored = 0;
  std::string safetyBackupPath;
};
// Copies the named missing sections back after a pre-restore backup of the current text (the
// file is re-written even when none is restored). Errors: kinds "io", "parse", "serialize",
// "invalid_path" ("snapshot path must live inside <D>"), "runtime_bootstrap_failed".
AgentResult<RestoreResult> restore_from_snapshot(const std::string& snapshot_path,
                                                 const std::vector<std::string>& fields);
// Moves the snapshot into `.dismissed` of the directory. Same path errors as the restore.
AgentResult<void> dismiss_snapshot(const std::string& snapshot_path);

}  // namespace orrivel::agent
