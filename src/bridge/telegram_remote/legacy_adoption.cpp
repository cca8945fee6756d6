/*
 * Takes over a Telegram bot from the legacy runtime configuration when the bridge's own config
 * names none yet. The legacy text is read with a size cap, its token is checked against Telegram
 * with getMe, then the token goes to the keychain and the bot's identity into the config, in that
 * order. A rejected token is remembered by its SHA-256, so later calls stop before contacting
 * Telegram. The result travels as a LegacyAdoptionOutcome, which a separate function turns into a
 * log line for the two kinds worth printing.
 */
#include <charconv>
#include <cstdio>
#include <system_error>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {
namespace {

// The legacy file is this system's own copy; a cap keeps a damaged one from exhausting memory.
constexpr std::uint64_t kAdoptionMaxSourceBytes = 64ull << 20;

LegacyAdoptionOutcome adoption_nothing() { return {.kind = LegacyAdoptionOutcome::Kind::NothingToAdopt}; }

// With audited false the message is only returned, which keeps a repeat of an already known
// rejection from adding a new audit event on each call.
LegacyAdoptionOutcome adoption_failed(std::string message, bool audited) {
  if (audited) record_telegram_audit("telegram.legacy_adoption_failed", "warning", message);
  return {.kind = LegacyAdoptionOutcome::Kind::Failed, .message = std::move(message)};
}

// The legacy entry of the studio-managed copy of the runtime's configuration; none without a
// home directory, a readable text file or a usable entry.
std::optional<LegacyTelegramConfig> adoption_source() {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  auto text = fs::read_file_bounded(*dir / "agent-runtime" / "openclaw.json", kAdoptionMaxSourceBytes);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return read_legacy_telegram_config(*text);
}

}  // namespace

// A value that is not an array gives an empty list. Strings are trimmed and numbers become their
// JSON text, so [" 42 ", 7, true] yields "42" and "7"; other element types are dropped.
std::vector<std::string> json_array_strings(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const nlohmann::json& item : array) {
    if (item.is_string()) out.emplace_back(text::trim(item.get_ref<const std::string&>()));
    else if (item.is_number()) out.push_back(item.dump());
  }
  return out;
}

// The append result is discarded, so a failing audit log never changes the outcome of the
// operation being recorded.
void record_telegram_audit(std::string kind, std::string severity, std::string summary, nlohmann::json details) {
  AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.summary = std::move(summary);
  event.surface = "telegram";
  event.details = std::move(details);
  (void)audit_log_append(std::move(event));
}

// Yields a chat id only for a list of exactly one whole number; with two entries there is no
// telling which one is the owner.
std::optional<std::int64_t> legacy_pre_paired_chat(const std::vector<std::string>& allow_from) {
  if (allow_from.size() != 1) return std::nullopt;
  std::string_view digits = allow_from.front();
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // One sign at most has been removed by now, so "+-5", "12a" and a lone "-" all end here. The
  // plus must go because from_chars does not accept it.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read with its sign, so that the most negative value still fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Out-of-range input such as 9223372036854775808 sets ec and gives no chat rather than a clipped
  // number.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

LegacyAdoptionOutcome adopt_legacy_telegram_bot() {
  // A file that does not load counts as empty: a successful adoption replaces it.
  TelegramConfig config = load_config().value_or(TelegramConfig{});
  if (config.botUsername) return {.kind = LegacyAdoptionOutcome::Kind::AlreadyConfigured};
  const std::optional<LegacyTelegramConfig> legacy = adoption_source();
  if (!legacy) return adoption_nothing();

  // Only the digest is kept in the config, never the token itself. An unset field compares
  // unequal, so a first attempt passes.
  const std::string digest = sha256_hex(legacy->botToken);
  if (config.legacyTokenRejectedSha256 == digest)
    return adoption_failed("the pre-cutover token was rejected by Telegram earlier; a new token is needed", false);

  auto bot = telegram_api_get(legacy->botToken, TgGetMe{});
  if (!bot) {
    // Only an auth error marks the token as rejected; after any other failure a later call asks
    // Telegram again.
    if (bot.error().kind == "auth") {
      config.legacyTokenRejectedSha256 = digest;
      config.legacyTokenRejectedAt = now_secs();
      (void)save_telegram_config(config);
    }
    return adoption_failed("getMe rejected the legacy token: " + bot.error().message, true);
  }
  if (!bot->username || bot->username->empty()) return adoption_failed("legacy bot has no username", true);
  const std::string username = *bot->username;
  // Stored before the config is saved, so a saved config does not name a bot whose token failed to
  // reach the keychain.
  if (auto stored = store_telegram_bot_token(username, legacy->botToken); !stored)
    return adoption_failed("keychain write failed: " + stored.error().message, true);

  // An empty result still adopts the bot, only without an owner chat.
  const std::optional<std::int64_t> owner = legacy_pre_paired_chat(legacy->allowFrom);
  config.botUsername = username;
  config.botId = bot->id;
  config.ownerChatId = owner;
  config.enabled = true;
  if (auto saved = save_telegram_config(config); !saved)
    return adoption_failed("config write failed: " + saved.error().message, true);

  record_telegram_audit("telegram.legacy_adopted", "info", "Adopted pre-cutover Telegram bot @" + username,
                        nlohmann::json{{"botUsername", username},
                                       {"legacyChannelEnabled", legacy->enabled},
                                       {"prePaired", owner.has_value()}});
  return {.kind = LegacyAdoptionOutcome::Kind::Adopted, .username = username, .pre_paired = owner.has_value()};
}

std::optional<std::string> legacy_adoption_line(const LegacyAdoptionOutcome& outcome) {
  switch (outcome.kind) {
    case LegacyAdoptionOutcome::Kind::Adopted:
      return "[telegram] adopted pre-cutover bot @" + outcome.username +
             " (pre-paired: " + (outcome.pre_paired ? "true" : "false") + ")\n";
    case LegacyAdoptionOutcome::Kind::Failed:
      return "[telegram] legacy adoption failed: " + outcome.message + "\n";
    case LegacyAdoptionOutcome::Kind::AlreadyConfigured:
    case LegacyAdoptionOutcome::Kind::NothingToAdopt:
      break;
  }
  return std::nullopt;
}

}  // namespace orrivel::telegram_remote
