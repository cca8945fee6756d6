// The Teams configuration file: its strict reader and exact writer, the one lock over every
// read-change-save, the status of the pages and the owner binding.
#include <exception>
#include <mutex>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/clock.h"
#include "bridge/file_lock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/secure_random.h"
#include "bridge/teams_remote.h"

namespace orrivel::teams_remote {
namespace {

// Far above any real configuration; a file beyond it is not one.
constexpr std::uint64_t kTeamsConfigMaxBytes = 16ull << 20;

// Held from the read to the rename of every change, and around every save: the poll loop, the
// replies of several job runners, the switch-off and the set-up all change the same file.
std::mutex& teams_config_lock() {
  static std::mutex lock;
  return lock;
}

// A writer's hold on the file: this process's mutex, then a flock on "config.lock" beside it, so
// a driver updating it beside the application takes turns with it. The path comes first, so a
// missing home folder is still the answer without one (the caller resolves the path first).
Result<fs::WriterLock> hold_teams_config(const std::filesystem::path& path) {
  return fs::lock_writer(teams_config_lock(), path.parent_path() / "config.lock");
}

Result<std::optional<std::string>> read_teams_optional(const nlohmann::json& doc, std::string_view key) {
  json::OptionalField<std::string> field = TRY(json::read_optional_field<std::string>(doc, key));
  return std::move(field.value);
}

Result<TeamsConfig> read_teams_record(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct TeamsConfig"));
  TeamsConfig c;
  c.enabled = TRY(json::read_field<bool>(doc, "enabled"));
  c.selfChatId = TRY(read_teams_optional(doc, "selfChatId"));
  c.ownerUserId = TRY(read_teams_optional(doc, "ownerUserId"));
  c.bindingGeneration = TRY(read_teams_optional(doc, "bindingGeneration"));
  c.lastSeen = TRY(read_teams_optional(doc, "lastSeen"));
  // Absent is an empty ledger; null is no list and refused like any other wrong type.
  if (json::find_field(doc, "sentLedger"))
    c.sentLedger = TRY(json::read_field<std::vector<std::string>>(doc, "sentLedger"));
  c.createdAt = TRY(json::read_field<std::uint64_t>(doc, "createdAt"));
  c.updatedAt = TRY(json::read_field<std::uint64_t>(doc, "updatedAt"));
  return c;
}

nlohmann::ordered_json teams_nullable(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool needs_generation(const TeamsConfig& config) {
  return config.selfChatId && config.ownerUserId && !config.bindingGeneration;
}

// The file as it stands: the default record when there is none.
Result<TeamsConfig> read_teams_file() {
  const std::filesystem::path path = TRY(teams_config_path());
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return TeamsConfig{};
  auto bytes = fs::read_file_bounded(path, kTeamsConfigMaxBytes);
  if (!bytes) return fail(io_error("read config: " + channel_bridge::os_error_text(bytes.error())));
  return parse_teams_config(*bytes);
}

Status save_holding_lock(TeamsConfig& config) {
  config.updatedAt = now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  const std::filesystem::path path = TRY(teams_config_path());
  std::string bytes;
  try {
    bytes = serialize_teams_config(config);
  } catch (const std::exception& e) {
    return fail(io_error(std::string("encode: ") + e.what()));
  }
  return channel_bridge::write_bridge_config(path, bytes);
}

// The read with its migration, for a caller that holds the lock.
Result<TeamsConfig> load_holding_lock() {
  TeamsConfig config = TRY(read_teams_file());
  if (needs_generation(config)) {
    config.bindingGeneration = random_hex(16);
    TRY(save_holding_lock(config));
  }
  return config;
}

}  // namespace

Result<std::filesystem::path> teams_config_path() { return channel_bridge::bridge_config_path("teams"); }

std::string serialize_teams_config(const TeamsConfig& c) {
  nlohmann::ordered_json out;
  out["enabled"] = c.enabled;
  out["selfChatId"] = teams_nullable(c.selfChatId);
  out["ownerUserId"] = teams_nullable(c.ownerUserId);
  out["bindingGeneration"] = teams_nullable(c.bindingGeneration);
  out["lastSeen"] = teams_nullable(c.lastSeen);
  out["sentLedger"] = c.sentLedger;
  out["createdAt"] = c.createdAt;
  out["updatedAt"] = c.updatedAt;
  return json::dump_pretty(out);
}

Result<TeamsConfig> parse_teams_config(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(io_error("parse config: " + doc.error().message));
  auto config = read_teams_record(*doc);
  if (!config) return fail(io_error("parse config: " + config.error().message));
  return std::move(*config);
}

Result<TeamsConfig> load_config() {
  TeamsConfig config = TRY(read_teams_file());
  if (!needs_generation(config)) return config;
  // Minted under the lock from a fresh read, so a concurrent update is neither lost nor given a
  // second generation.
  const std::filesystem::path path = TRY(teams_config_path());
  const fs::WriterLock hold = TRY(hold_teams_config(path));
  return load_holding_lock();
}

Status save_teams_config(TeamsConfig& config) {
  const std::filesystem::path path = TRY(teams_config_path());
  const fs::WriterLock hold = TRY(hold_teams_config(path));
  return save_holding_lock(config);
}

Result<TeamsConfig> update_teams_config(const TeamsConfigChange& change) {
  const std::filesystem::path path = TRY(teams_config_path());
  const fs::WriterLock hold = TRY(hold_teams_config(path));
  TeamsConfig config = TRY(load_holding_lock());
  TRY(change(config));
  TRY(save_holding_lock(config));
  return config;
}

TeamsStatus teams_status_of() {
  TeamsStatus status;
  const TeamsConfig config = load_config().value_or(TeamsConfig{});
  status.enabled = config.enabled;
  status.paired = config.selfChatId.has_value();
  auto lease = acquire_outbound_lease();
  if (!lease) return status;
  auto tokens = microsoft_graph::microsoft_access_token(*lease);
  if (!tokens) return status;
  status.microsoftConnected = true;
  status.scopeGranted = microsoft_graph::has_chat_scope(*tokens);
  return status;
}

nlohmann::ordered_json teams_status_json(const TeamsStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["paired"] = status.paired;
  out["scopeGranted"] = status.scopeGranted;
  out["microsoftConnected"] = status.microsoftConnected;
  return out;
}

Result<std::optional<OwnerBinding>> teams_owner_binding() {
  const TeamsConfig config = TRY(load_config());
  if (!config.enabled || !config.selfChatId || !config.ownerUserId || !config.bindingGeneration)
    return std::optional<OwnerBinding>();
  return std::optional<OwnerBinding>(OwnerBinding{"teams:" + *config.ownerUserId, *config.bindingGeneration});
}

}  // namespace orrivel::teams_remote
