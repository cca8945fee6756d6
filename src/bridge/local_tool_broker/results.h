// Small result records of the broker's tools and the dispatcher's request helpers, so that every
// tool that produces them and every page or record that reads them agrees on keys and names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::local_tool_broker {

// What a removal deleted.
enum class RemovedKind { file, dir, symlink };
std::string_view removed_kind_name(RemovedKind kind);  // "file", "dir", "symlink"

struct RemovalOutcome {
  std::string path;
  RemovedKind kind = RemovedKind::file;
  std::uint64_t entries_removed = 0;
};

// {"entriesRemoved", "kind", "path"} (a generic object: keys in byte order). A path that is not
// UTF-8 cannot be written: "serialization_failed", "path contains invalid UTF-8 characters".
Result<nlohmann::json> serialize_removal_outcome(const RemovalOutcome& outcome);

struct EmbedRunStats {
  std::uint64_t files_considered = 0;
  std::uint64_t files_embedded = 0;
  std::uint64_t files_skipped_cached = 0;
  std::uint64_t files_skipped_no_content = 0;
  std::uint64_t files_skipped_too_large = 0;
  std::uint64_t files_failed = 0;
  std::string model;
  // Any duration of the steady clock fits `elapsed_ms`, so the conversion cannot fail here.
  std::chrono::nanoseconds elapsed{0};
};

// The stats with `elapsed_ms` in whole milliseconds (a generic object: keys in byte order).
nlohmann::json embed_run_stats_json(const EmbedRunStats& stats);

// The classified effect of a browser action, in declaration order.
enum class BrowserEffect { routine, submit, download, cross_origin, sensitive_fill, password_fill, unknown };
std::string_view browser_effect_name(BrowserEffect effect);

// Add `effect` with its name / `fillChars` with the count, or null when the action types nothing.
void add_effect_member(nlohmann::json& object, BrowserEffect effect);
void add_fill_chars_member(nlohmann::json& object, std::optional<std::uint64_t> fill_chars);

// One keyed digest per target, in order: lower-case hex HMAC-SHA256 of the target's bytes (no
// prefix, no label) under the broker's 32-byte digest key.
std::vector<std::string> digest_each_target(std::span<const std::string> targets,
                                            std::span<const std::uint8_t> broker_key);

// {"credential_provider_unsupported", "native local-tool credentials require macOS or Windows"}:
// the native credential provider of this platform.
ErrorRecord credential_provider_unsupported();

// {"host_check_failed", "host_check_failed:" + code + " — " + detail + ". This is a defect ..."}: a
// broker check that met what it cannot judge.
ErrorRecord host_check_failure(std::string_view code, std::string_view detail);

}  // namespace orrivel::local_tool_broker
