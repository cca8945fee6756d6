// The Telegram configuration file and the bot token in the keyring.
#include <mutex>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/secure_random.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {
namespace {

// Far above any real configuration; a file beyond it is not one.
constexpr std::uint64_t kTelegramConfigMaxBytes = 16ull << 20;
constexpr std::string_view kTelegramTokenServicePrefix = "ai.orrivel.studio.telegram.bot.";

// Serialises saves so that two writes never meet on config.tmp; loads take no lock. Never
// destroyed: a detached poller may still save when the process exits.
std::mutex& telegram_config_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// Fills the record field by field and stops at the first bad one, so no half-read configuration
// gets out. enabled, createdAt and updatedAt must be present; the others may be missing and then
// stay empty or keep the struct's default.
Result<TelegramConfig> read_telegram_config_record(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct TelegramConfig"));
  TelegramConfig c;
  c.botUsername = TRY(json::read_optional_value<std::string>(doc, "botUsername"));
  c.botId = TRY(json::read_optional_value<std::uint64_t>(doc, "botId"));
  c.ownerChatId = TRY(json::read_optional_value<std::int64_t>(doc, "ownerChatId"));
  c.ownerUserId = TRY(json::read_optional_value<std::uint64_t>(doc, "ownerUserId"));
  c.bindingGeneration = TRY(json::read_optional_value<std::string>(doc, "bindingGeneration"));
  c.lastUpdateId = TRY(json::read_optional_value<std::int64_t>(doc, "lastUpdateId"));
  c.pairingCode = TRY(json::read_optional_value<std::string>(doc, "pairingCode"));
  c.pairingCodeIssuedAt = TRY(json::read_optional_value<std::uint64_t>(doc, "pairingCodeIssuedAt"));
  if (json::find_field(doc, "pairingFailedAttempts"))
    c.pairingFailedAttempts = TRY(json::read_field<std::uint32_t>(doc, "pairingFailedAttempts"));
  if (const nlohmann::json* attempts = json::find_field(doc, "pairingAttempts"))
    c.pairingAttempts = TRY(pairing_budget::read_pairing_attempts(*attempts));
  c.enabled = TRY(json::read_field<bool>(doc, "enabled"));
  c.disabledReason = TRY(json::read_optional_value<std::string>(doc, "disabledReason"));
  c.disabledAt = TRY(json::read_optional_value<std::uint64_t>(doc, "disabledAt"));
  c.competingReaderDetectedAt = TRY(json::read_optional_value<std::uint64_t>(doc, "competingReaderDetectedAt"));
  c.competingReaderDetail = TRY(json::read_optional_value<std::string>(doc, "competingReaderDetail"));
  c.legacyTokenRejectedSha256 = TRY(json::read_optional_value<std::string>(doc, "legacyTokenRejectedSha256"));
  c.legacyTokenRejectedAt = TRY(json::read_optional_value<std::uint64_t>(doc, "legacyTokenRejectedAt"));
  c.createdAt = TRY(json::read_field<std::uint64_t>(doc, "createdAt"));
  c.updatedAt = TRY(json::read_field<std::uint64_t>(doc, "updatedAt"));
  return c;
}

template <class T>
nlohmann::ordered_json telegram_nullable(const std::optional<T>& value) {
  // Keeps the key in the output and writes null for an empty value, so readers see a fixed set of
  // keys. Its sibling below leaves the key out instead.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <class T>
void put_telegram_if_present(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

TelegramError telegram_error(std::string kind, std::string message) {
  return TelegramError(std::move(kind), std::move(message));
}

nlohmann::ordered_json telegram_error_json(const TelegramError& error) {
  nlohmann::ordered_json out;
  out["kind"] = error.kind;
  out["message"] = error.message;
  if (error.retry_after) out["retry_after"] = *error.retry_after;
  return out;
}

TelegramResult<std::filesystem::path> telegram_config_path() {
  return TRY(channel_bridge::bridge_config_path("telegram"));
}

// Syntax errors and wrong fields both become kind "parse" with the same prefix; load_config uses
// "io" for a file it could not read.
TelegramResult<TelegramConfig> parse_telegram_config(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(telegram_error("parse", "parse config: " + doc.error().message));
  auto config = read_telegram_config_record(*doc);
  if (!config) return std::unexpected(telegram_error("parse", "parse config: " + config.error().message));
  return std::move(*config);
}

// The counterpart of read_telegram_config_record: a field added to one must be added to the other,
// or it is lost at the next save. ordered_json writes the keys in the order of insertion, which
// keeps the file's layout stable.
std::string serialize_telegram_config(const TelegramConfig& c) {
  nlohmann::ordered_json out;
  out["botUsername"] = telegram_nullable(c.botUsername);
  out["botId"] = telegram_nullable(c.botId);
  out["ownerChatId"] = telegram_nullable(c.ownerChatId);
  out["ownerUserId"] = telegram_nullable(c.ownerUserId);
  out["bindingGeneration"] = telegram_nullable(c.bindingGeneration);
  out["lastUpdateId"] = telegram_nullable(c.lastUpdateId);
  out["pairingCode"] = telegram_nullable(c.pairingCode);
  out["pairingCodeIssuedAt"] = telegram_nullable(c.pairingCodeIssuedAt);
  out["pairingFailedAttempts"] = c.pairingFailedAttempts;
  out["pairingAttempts"] = pairing_budget::serialize_pairing_attempts(c.pairingAttempts);
  out["enabled"] = c.enabled;
  put_telegram_if_present(out, "disabledReason", c.disabledReason);
  put_telegram_if_present(out, "disabledAt", c.disabledAt);
  put_telegram_if_present(out, "competingReaderDetectedAt", c.competingReaderDetectedAt);
  put_telegram_if_present(out, "competingReaderDetail", c.competingReaderDetail);
  put_telegram_if_present(out, "legacyTokenRejectedSha256", c.legacyTokenRejectedSha256);
  put_telegram_if_present(out, "legacyTokenRejectedAt", c.legacyTokenRejectedAt);
  out["createdAt"] = c.createdAt;
  out["updatedAt"] = c.updatedAt;
  return json::dump_pretty(out);
}

TelegramResult<TelegramConfig> load_config() {
  const std::filesystem::path path = TRY(telegram_config_path());
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Only a file that is known to be missing counts as a fresh start. Any other status failure goes
  // on to the read, which then reports it; treating it as empty would let a later save replace a
  // real configuration.
  if (status.type() == std::filesystem::file_type::not_found) return TelegramConfig{};
  auto bytes = fs::read_file_bounded(path, kTelegramConfigMaxBytes);
  if (!bytes) return std::unexpected(telegram_error("io", "read config: " + channel_bridge::os_error_text(bytes.error())));
  TelegramConfig config = TRY(parse_telegram_config(*bytes));
  // An owner stored without a binding generation gets one at load. It has to be saved at once, or
  // each load would make up a different value and nothing tied to the binding would match again.
  // If that save fails, the load fails too.
  if (config.ownerChatId && config.ownerUserId && !config.bindingGeneration) {
    config.bindingGeneration = random_hex(16);
    // The save takes telegram_config_lock, which is not recursive, so load_config must not be
    // called by code that already holds that lock.
    TRY(save_telegram_config(config));
  }
  return config;
}

// Takes the record by reference and stamps it, so the caller's copy carries the same times as the
// file.
TelegramResult<void> save_telegram_config(TelegramConfig& config) {
  std::lock_guard hold(telegram_config_lock());
  config.updatedAt = now_secs();
  // Zero means not yet saved. A first save at time 1000 sets both stamps to 1000; a later one at
  // 1060 changes updatedAt alone.
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  const std::filesystem::path path = TRY(telegram_config_path());
  TRY(channel_bridge::write_bridge_config(path, serialize_telegram_config(config)));
  return {};
}

// Checks the form <digits>:<hash> without asking the service. "123:" followed by 30 letters
// passes; with 29 letters, an empty number or a letter before the colon it fails.
bool telegram_token_shape(std::string_view token) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : token.substr(0, colon))
    if (c < '0' || c > '9') return false;
  // The split is at the first colon, so a second one falls into the hash and is refused there as a
  // foreign character.
  const std::string_view hash = token.substr(colon + 1);
  if (hash.size() < 30) return false;
  for (char c : hash) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string telegram_token_service(std::string_view bot_username) {
  // Each bot has its own service name: for "my_bot" it is the prefix followed by "my_bot". Store,
  // lookup and delete all build it here, so a change to the prefix would orphan the tokens already
  // stored.
  return std::string(kTelegramTokenServicePrefix) + std::string(bot_username);
}

TelegramResult<void> store_telegram_bot_token(std::string_view bot_username, std::string_view token) {
  auto stored = keyring_store(telegram_token_service(bot_username), bot_username, token);
  if (!stored) return std::unexpected(telegram_error("io", credential_store_error_text(stored.error())));
  return {};
}

TelegramResult<std::string> load_telegram_bot_token(std::string_view bot_username) {
  auto found = keyring_lookup_optional(telegram_token_service(bot_username), bot_username);
  // Two layers are unpacked: the outer result says whether the store could be asked, the inner
  // optional whether it held an entry.
  if (!found) {
    const CredentialStoreError& error = found.error();
    // The store's two-part error (a label and a detail) reads as a missing entry.
    const char* kind = error.kind == CredentialStoreError::Kind::context ? "not_found" : "io";
    return std::unexpected(telegram_error(kind, credential_store_error_text(error)));
  }
  if (!*found) return std::unexpected(telegram_error("io", "token not found"));
  return std::move(**found);
}

// The outcome is dropped on purpose of the signature: a caller cannot learn of a failed delete and
// goes on with its clean-up.
void delete_telegram_bot_token(std::string_view bot_username) {
  (void)keyring_delete(telegram_token_service(bot_username), bot_username);
}

// Derives what may be shown from the stored record. The pairing code itself is left out; only the
// fact that one is set gets through.
TelegramStatus telegram_status_of(const TelegramConfig& config) {
  TelegramStatus status;
  status.botUsername = config.botUsername;
  status.botId = config.botId;
  status.ownerChatId = config.ownerChatId;
  status.enabled = config.enabled;
  // The owner's chat id alone decides this; a binding whose user id is not yet known still counts
  // as paired.
  status.paired = config.ownerChatId.has_value();
  status.awaitingPairingCode = config.pairingCode.has_value();
  status.disabledReason = config.disabledReason;
  status.disabledAtSecs = config.disabledAt;
  status.competingReaderDetected = config.competingReaderDetectedAt.has_value();
  // A refused legacy token matters only while no bot is connected; once botUsername is set the
  // flag goes false, though the record stays in the file.
  status.legacyTokenRejected = config.legacyTokenRejectedSha256.has_value() && !config.botUsername.has_value();
  return status;
}

nlohmann::ordered_json telegram_status_json(const TelegramStatus& s) {
  nlohmann::ordered_json out;
  out["botUsername"] = telegram_nullable(s.botUsername);
  out["botId"] = telegram_nullable(s.botId);
  out["ownerChatId"] = telegram_nullable(s.ownerChatId);
  out["enabled"] = s.enabled;
  out["paired"] = s.paired;
  out["awaitingPairingCode"] = s.awaitingPairingCode;
  out["disabledReason"] = telegram_nullable(s.disabledReason);
  out["disabledAtSecs"] = telegram_nullable(s.disabledAtSecs);
  out["competingReaderDetected"] = s.competingReaderDetected;
  out["legacyTokenRejected"] = s.legacyTokenRejected;
  return out;
}

std::optional<LegacyTelegramConfig> read_legacy_telegram_config(std::string_view openclaw_json) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // turns into nullopt.
  const nlohmann::json doc = nlohmann::json::parse(openclaw_json, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json::json_pointer at("/channels/telegram");
  if (!doc.contains(at) || !doc.at(at).is_object()) return std::nullopt;
  const nlohmann::json& entry = doc.at(at);
  auto token = entry.find("botToken");
  if (token == entry.end() || !token->is_string()) return std::nullopt;
  LegacyTelegramConfig out;
  out.botToken = std::string(text::trim(token->get_ref<const std::string&>()));
  // Checked after trimming, so blanks around a pasted token do no harm, while a value of another
  // form makes the whole entry count as absent.
  if (!telegram_token_shape(out.botToken)) return std::nullopt;
  if (auto allow = entry.find("allowFrom"); allow != entry.end()) out.allowFrom = json_array_strings(*allow);
  // Only the JSON boolean true enables: 1 or "true" compares unequal and gives false. With no such
  // key the struct's default stays.
  if (auto enabled = entry.find("enabled"); enabled != entry.end()) out.enabled = *enabled == true;
  return out;
}

}  // namespace orrivel::telegram_remote
