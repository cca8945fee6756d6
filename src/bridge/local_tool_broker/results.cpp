/*
 * Turns the tools' small result records into JSON members, fixed names, digests and error records.
 * The functions share no state and can be called in any order. Most cannot report a failure;
 * removal serialization can, because it carries a path that may not be text. The two error
 * builders only construct a record, leaving the caller to return it.
 */
#include "bridge/local_tool_broker/results.h"

#include "bridge/codec.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::local_tool_broker {

std::string_view removed_kind_name(RemovedKind kind) {
  switch (kind) {
    case RemovedKind::file: return "file";
    case RemovedKind::dir: return "dir";
    case RemovedKind::symlink: return "symlink";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer;
  // such a value reads as "file".
  return "file";
}

Result<nlohmann::json> serialize_removal_outcome(const RemovalOutcome& outcome) {
  // Checked before the object is built because nlohmann's dump throws on invalid UTF-8 by default,
  // so a bad path becomes an ordinary error here instead of an exception later.
  if (!text::is_valid_utf8(outcome.path))
    return fail("serialization_failed", "path contains invalid UTF-8 characters");
  nlohmann::json out = nlohmann::json::object();
  out["path"] = outcome.path;
  out["kind"] = removed_kind_name(outcome.kind);
  out["entriesRemoved"] = outcome.entries_removed;
  return out;
}

nlohmann::json embed_run_stats_json(const EmbedRunStats& stats) {
  nlohmann::json out = nlohmann::json::object();
  out["files_considered"] = stats.files_considered;
  out["files_embedded"] = stats.files_embedded;
  out["files_skipped_cached"] = stats.files_skipped_cached;
  out["files_skipped_no_content"] = stats.files_skipped_no_content;
  out["files_skipped_too_large"] = stats.files_skipped_too_large;
  out["files_failed"] = stats.files_failed;
  out["model"] = stats.model;
  // The cast truncates toward zero: 1,999,999 ns is written as 1, and a run under one millisecond
  // as 0.
  out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(stats.elapsed).count();
  return out;
}

std::string_view browser_effect_name(BrowserEffect effect) {
  switch (effect) {
    case BrowserEffect::routine: return "routine";
    case BrowserEffect::submit: return "submit";
    case BrowserEffect::download: return "download";
    case BrowserEffect::cross_origin: return "cross_origin";
    case BrowserEffect::sensitive_fill: return "sensitive_fill";
    case BrowserEffect::password_fill: return "password_fill";
    case BrowserEffect::unknown: return "unknown";
  }
  return "unknown";
}

void add_effect_member(nlohmann::json& object, BrowserEffect effect) { object["effect"] = browser_effect_name(effect); }

// The key is written in both cases, so a reader can tell a count of 0 from null.
void add_fill_chars_member(nlohmann::json& object, std::optional<std::uint64_t> fill_chars) {
  if (fill_chars) object["fillChars"] = *fill_chars;
  else object["fillChars"] = nullptr;
}

std::vector<std::string> digest_each_target(std::span<const std::string> targets,
                                            std::span<const std::uint8_t> broker_key) {
  // A view over the caller's bytes, not a copy of the key, so broker_key must stay alive until the
  // loop ends.
  const std::string_view key(reinterpret_cast<const char*>(broker_key.data()), broker_key.size());
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const std::string& target : targets) out.push_back(hex_encode(hmac_sha256(key, target)));
  return out;
}

ErrorRecord credential_provider_unsupported() {
  return error_of_kind("credential_provider_unsupported", "native local-tool credentials require macOS or Windows");
}

// The specific code travels inside the message; the record's kind stays "host_check_failed" for
// every caller.
ErrorRecord host_check_failure(std::string_view code, std::string_view detail) {
  return {"host_check_failed", "host_check_failed:" + std::string(code) + " — " + std::string(detail) +
                                   ". This is a defect in an Lumivane check, not a policy decision about the request; "
                                   "report it and do not retry the identical call."};
}

}  // namespace orrivel::local_tool_broker
