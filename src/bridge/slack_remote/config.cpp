// The Slack configuration file, the bot token in the keyring and the status record.
#include <mutex>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/secure_random.h"
#include "bridge/slack_remote.h"

namespace orrivel::slack_remote {
namespace {

// Far above any real configuration; a file beyond it is not one.
constexpr std::uint64_t kSlackConfigMaxBytes = 16ull << 20;
constexpr std::string_view kSlackTokenServicePrefix = "ai.orrivel.studio.slack.bot.";

// Serialises saves so that two writes never meet on config.tmp; loads take no lock.
std::mutex& slack_config_lock() {
  // A function-local static is built on first use, and the language makes that safe even when two
  // threads arrive together.
  static std::mutex lock;
  return lock;
}

// Stops at the first field that cannot be read and returns that error, so a half-filled record
// never gets out.
Result<SlackConfig> read_slack_config_record(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct SlackConfig"));
  SlackConfig c;
  c.teamId = TRY(json::read_optional_value<std::string>(doc, "teamId"));
  c.teamName = TRY(json::read_optional_value<std::string>(doc, "teamName"));
  c.botUserId = TRY(json::read_optional_value<std::string>(doc, "botUserId"));
  c.ownerUserId = TRY(json::read_optional_value<std::string>(doc, "ownerUserId"));
  c.ownerChannelId = TRY(json::read_optional_value<std::string>(doc, "ownerChannelId"));
  c.bindingGeneration = TRY(json::read_optional_value<std::string>(doc, "bindingGeneration"));
  c.lastTs = TRY(json::read_optional_value<std::string>(doc, "lastTs"));
  c.pairingCode = TRY(json::read_optional_value<std::string>(doc, "pairingCode"));
  c.pairingCodeIssuedAt = TRY(json::read_optional_value<std::uint64_t>(doc, "pairingCodeIssuedAt"));
  // A missing key and an explicit null both leave the list empty; any other value must be readable
  // as attempts.
  if (const nlohmann::json* attempts = json::find_field(doc, "pairingAttempts"); attempts && !attempts->is_null())
    c.pairingAttempts = TRY(pairing_budget::read_pairing_attempts(*attempts));
  // Without a stored value the counter keeps its default of 0.
  if (auto failed = TRY(json::read_optional_value<std::uint32_t>(doc, "pairingFailedAttempts")))
    c.pairingFailedAttempts = *failed;
  c.enabled = TRY(json::read_field<bool>(doc, "enabled"));
  c.disabledReason = TRY(json::read_optional_value<std::string>(doc, "disabledReason"));
  c.disabledAt = TRY(json::read_optional_value<std::uint64_t>(doc, "disabledAt"));
  c.createdAt = TRY(json::read_field<std::uint64_t>(doc, "createdAt"));
  c.updatedAt = TRY(json::read_field<std::uint64_t>(doc, "updatedAt"));
  return c;
}

// Writes an absent value as an explicit null so that its key still appears in the output.
template <class T>
nlohmann::ordered_json slack_nullable(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<std::filesystem::path> slack_config_path() { return channel_bridge::bridge_config_path("slack"); }

// Bad JSON and a wrongly shaped record give the same kind, "parse", and the same prefix; only the
// text after it tells them apart.
Result<SlackConfig> parse_slack_config(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail("parse", "parse config: " + doc.error().message);
  auto config = read_slack_config_record(*doc);
  if (!config) return fail("parse", "parse config: " + config.error().message);
  return std::move(*config);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the file. A field added here also needs its line in read_slack_config_record, or it is lost
// at the next load.
std::string serialize_slack_config(const SlackConfig& c) {
  nlohmann::ordered_json out;
  out["teamId"] = slack_nullable(c.teamId);
  out["teamName"] = slack_nullable(c.teamName);
  out["botUserId"] = slack_nullable(c.botUserId);
  out["ownerUserId"] = slack_nullable(c.ownerUserId);
  out["ownerChannelId"] = slack_nullable(c.ownerChannelId);
  out["bindingGeneration"] = slack_nullable(c.bindingGeneration);
  out["lastTs"] = slack_nullable(c.lastTs);
  out["pairingCode"] = slack_nullable(c.pairingCode);
  out["pairingCodeIssuedAt"] = slack_nullable(c.pairingCodeIssuedAt);
  out["pairingAttempts"] = pairing_budget::serialize_pairing_attempts(c.pairingAttempts);
  out["pairingFailedAttempts"] = c.pairingFailedAttempts;
  out["enabled"] = c.enabled;
  // These two are omitted rather than written as null; the reader takes a missing key as absent,
  // so the record still survives a round trip.
  if (c.disabledReason) out["disabledReason"] = *c.disabledReason;
  if (c.disabledAt) out["disabledAt"] = *c.disabledAt;
  out["createdAt"] = c.createdAt;
  out["updatedAt"] = c.updatedAt;
  return json::dump_compact(out);
}

Result<SlackConfig> load_config() {
  const std::filesystem::path path = TRY(slack_config_path());
  // With an error_code the check does not throw; a failed query answers false, so it ends in the
  // default configuration just like a missing file.
  std::error_code ec;
  // A directory or any other non-regular entry at the path is no configuration yet.
  if (!std::filesystem::is_regular_file(path, ec)) return SlackConfig{};
  auto bytes = fs::read_file_bounded(path, kSlackConfigMaxBytes);
  if (!bytes) return fail("io", "read config: " + channel_bridge::os_error_text(bytes.error()));
  SlackConfig config = TRY(parse_slack_config(*bytes));
  // An owner without a generation would not count as bound, because the owner binding needs both.
  // An unpaired record is left as it is.
  if (config.ownerUserId && config.ownerChannelId && !config.bindingGeneration) {
    config.bindingGeneration = random_hex(16);
    // Saved before it is returned, so that later loads find this same generation instead of
    // drawing another one.
    TRY(save_slack_config(config));
  }
  return config;
}

// Writes the caller's whole record without merging it with what the file holds, so callers load,
// change and save. The mutex is not recursive: nothing called while it is held may save again.
Status save_slack_config(SlackConfig& config) {
  std::lock_guard hold(slack_config_lock());
  config.updatedAt = now_secs();
  // Zero marks a record never saved. A first save at 1000 sets both times to 1000; one at 1060
  // moves only updatedAt.
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  const std::filesystem::path path = TRY(slack_config_path());
  return channel_bridge::write_bridge_config(path, serialize_slack_config(config));
}

// The id is appended unchanged, so workspace T01 gets the service
// "ai.orrivel.studio.slack.bot.T01" and each workspace has an entry of its own.
std::string slack_token_service(std::string_view team_id) {
  return std::string(kSlackTokenServicePrefix) + std::string(team_id);
}

Status store_slack_bot_token(std::string_view team_id, std::string_view token) {
  auto stored = keyring_store(slack_token_service(team_id), team_id, token);
  if (!stored) return fail("io", credential_store_error_text(stored.error()));
  return {};
}

// The lookup answers on two levels: the outer result fails when the keyring does, the inner
// optional is empty when there is no entry. Callers can tell the two apart by the kinds "io" and
// "not_found".
Result<std::string> load_slack_bot_token(std::string_view team_id) {
  auto found = keyring_lookup_optional(slack_token_service(team_id), team_id);
  if (!found) return fail("io", credential_store_error_text(found.error()));
  if (!*found) return fail("not_found", "token not found");
  return std::move(**found);
}

// Only the presence of a pairing code is passed on, not the code itself. Its age is not checked
// here, so a code counts as awaited for as long as the record holds it. Pairing is judged by
// ownerChannelId alone, whether or not the bridge is enabled.
SlackStatus slack_status_of(const SlackConfig& config) {
  SlackStatus status;
  status.teamId = config.teamId;
  status.teamName = config.teamName;
  status.botUserId = config.botUserId;
  status.ownerUserId = config.ownerUserId;
  status.enabled = config.enabled;
  status.paired = config.ownerChannelId.has_value();
  status.awaitingPairingCode = config.pairingCode.has_value();
  return status;
}

nlohmann::ordered_json slack_status_json(const SlackStatus& s) {
  nlohmann::ordered_json out;
  out["teamId"] = slack_nullable(s.teamId);
  out["teamName"] = slack_nullable(s.teamName);
  out["botUserId"] = slack_nullable(s.botUserId);
  out["ownerUserId"] = slack_nullable(s.ownerUserId);
  out["enabled"] = s.enabled;
  out["paired"] = s.paired;
  out["awaitingPairingCode"] = s.awaitingPairingCode;
  return out;
}

}  // namespace orrivel::slack_remote
