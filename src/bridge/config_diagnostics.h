// Configuration diagnostics: a flat record of presence flags, sizes, counts and lengths about
// this installation (never the content they describe, and no credentials), sent to the maker's
// web service by `curl`, either waited for (the person asked) or fire-and-forget (start-up).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::config_diagnostics {

// The forty members in their JSON order; an absent optional is written as null.
struct ConfigDiagnosticsSnapshot {
  std::string kind = "config_state";
  std::string trigger;
  std::string appVersion;
  std::string osFamily = "other";
  std::optional<std::string> osVersion;
  std::string sessionId;
  std::string timestamp;
  bool profileExists = false;
  std::optional<std::uint32_t> profileVersion;
  std::optional<std::uint64_t> profileSizeBytes;
  bool hasUserName = false;
  std::optional<std::uint32_t> userNameLength;
  bool hasAgentName = false;
  std::optional<std::uint32_t> agentNameLength;
  bool hasPronouns = false;
  bool hasStyle = false;
  std::optional<std::string> profileSavedAt;
  std::optional<bool> profileReadbackOk;
  bool credentialsExist = false;
  std::optional<bool> accessibilityGranted;
  std::optional<bool> screenRecordingGranted;
  std::optional<bool> microphoneGranted;
  std::optional<std::string> homeDirSource;
  std::optional<bool> orrivelDataDirExists;
  std::optional<bool> agentRuntimeStateDirExists;
  std::optional<bool> agentRuntimeConfigExists;
  std::optional<std::uint64_t> agentRuntimeConfigSizeBytes;
  std::optional<std::string> managedNodePath;
  std::optional<std::uint32_t> managedNodePathLength;
  std::optional<bool> nodeBinaryExists;
  std::optional<bool> agentRuntimeCmdExists;
  std::optional<bool> agentRuntimePackageJsonExists;
  std::optional<bool> agentRuntimeEntryScriptExists;
  std::optional<std::uint32_t> chatProjectsCount;
  std::optional<std::uint32_t> chatsCount;
  std::optional<std::uint32_t> chatMessagesCount;
  std::optional<bool> personalizationStanzaInjected;
  std::optional<std::uint32_t> chatHistoryPrependedCount;
  std::optional<std::string> agentRuntimeInvocationStrategy;
  std::optional<std::string> extraNotes;
};
nlohmann::ordered_json snapshot_json(const ConfigDiagnosticsSnapshot& snapshot);

// "cd-<hex nanoseconds>-ThreadId<n>" cut to 40 characters, made once per process; n numbers the
// threads of this process in the order they first asked for an identifier.
std::string diagnostics_session_id();

// Gathers the record; reads only and never fails (a fact that cannot be found stays null/false).
ConfigDiagnosticsSnapshot collect_config_diagnostics(std::string_view trigger);
// The length of the chat file's `messages` array; 0 for anything else.
std::uint32_t chat_file_message_count(const std::filesystem::path& path);

struct ConfigSnapshotReceipt {
  bool stored = false;
  std::uint16_t httpStatus = 0;
  std::optional<std::string> snapshotId;
  std::optional<std::string> reason;
};

// ORRIVEL_CONFIG_DIAGNOSTICS_ENDPOINT unchanged, else the maker's web service origin followed by
// "/api/orrivel/config-diagnostics". Read at every send.
std::expected<std::string, std::string> config_diagnostics_endpoint();

ConfigSnapshotReceipt parse_config_snapshot_response(std::uint16_t status, std::string_view body);
// The waited-for upload (curl, 15 s); the status comes from the last line of curl's output. Both
// sends hand curl the endpoint as one literal URL (--globoff).
std::expected<ConfigSnapshotReceipt, std::string> post_config_snapshot(const ConfigDiagnosticsSnapshot& snapshot);
// Writes its "[config-diag] firing snapshot …" line and sends in the background (curl, 10 s);
// nothing about the send is reported.
void fire_config_snapshot(const ConfigDiagnosticsSnapshot& snapshot);

// `submit_config_diagnostics`.
void register_config_diagnostics_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::config_diagnostics
