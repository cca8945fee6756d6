// The Telegram app commands of this build.
#include "bridge/telegram_remote.h"
#include "lib/core/commands.h"

namespace orrivel::telegram_remote {
namespace {

// Registers the Telegram commands and translates between their JSON arguments and answers and the
// bridge's typed functions. Disconnecting and switching on or off are done here as a load, a
// change and a save of the configuration; pairing and connecting are passed on to functions
// elsewhere. A TelegramError leaves through telegram_command_error, so callers get the same error
// shape from each command that can fail.
const commands::RecordSpec kTelegramConnectArgs{"ConnectArgs", {{"bot_token", commands::ArgType::string}}};
const commands::RecordSpec kTelegramSetEnabledArgs{"SetEnabledArgs", {{"enabled", commands::ArgType::boolean}}};

commands::CommandResult telegram_answer(TelegramResult<commands::Answer> result) {
  if (!result) return std::unexpected(telegram_command_error(result.error()));
  return std::move(*result);
}

// Forgets the bot and its owner; the file stays, and so does the record of a refused legacy token.
TelegramResult<commands::Answer> telegram_disconnect() {
  // A configuration that cannot be loaded is replaced by an empty one, so disconnecting does not
  // depend on a readable file.
  auto loaded = load_config();
  TelegramConfig config = loaded ? std::move(*loaded) : TelegramConfig{};
  // The username names the keyring entry and the chat id names the history, so both clean-ups must
  // run before the resets below wipe those values.
  if (config.botUsername) delete_telegram_bot_token(*config.botUsername);
  clear_telegram_channel_history(config.ownerChatId);
  config.botUsername.reset();
  config.botId.reset();
  config.ownerChatId.reset();
  config.ownerUserId.reset();
  config.bindingGeneration.reset();
  config.lastUpdateId.reset();
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.disabledReason.reset();
  config.disabledAt.reset();
  config.competingReaderDetectedAt.reset();
  config.competingReaderDetail.reset();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
  config.enabled = false;
  TRY(save_telegram_config(config));
  return commands::Answer(true);
}

// Switching either way clears an earlier self-disable; switching off leaves the poller to end at
// its next cycle.
TelegramResult<commands::Answer> telegram_set_enabled(bool enabled) {
  // Unlike disconnect, a load error ends the command here, so an unreadable file is not
  // overwritten with defaults.
  TelegramConfig config = TRY(load_config());
  config.enabled = enabled;
  config.disabledReason.reset();
  config.disabledAt.reset();
  TRY(save_telegram_config(config));
  // Reached only once the save has succeeded, so a failed write returns its error without starting
  // anything.
  if (enabled) start();
  return commands::Answer(enabled);
}

}  // namespace

commands::CommandError telegram_command_error(const TelegramError& error) {
  // The error travels twice: as a plain kind and message, and as JSON that also carries
  // retry_after when it is set.
  return commands::CommandError::bare(ErrorRecord{error.kind, error.message}, telegram_error_json(error));
}

void register_telegram_remote_commands(commands::CommandRegistry& registry) {
  // Never fails: an unreadable configuration shows as a disconnected, disabled bridge.
  registry.add({"telegram_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  auto config = load_config();
                  return telegram_status_json(telegram_status_of(config ? *config : TelegramConfig{}));
                }});
  registry.add({"telegram_generate_pairing_code", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> commands::CommandResult {
                  auto code = generate_telegram_pairing_code();
                  if (!code) return std::unexpected(telegram_command_error(code.error()));
                  return commands::Answer(*code);
                }});
  registry.add({"telegram_connect", {{"args", commands::ArgType::record, false, &kTelegramConnectArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> commands::CommandResult {
                  // The record sits under its own "args" key inside the argument object, hence the
                  // two lookups.
                  auto status = connect_telegram(args["args"]["bot_token"].get<std::string>());
                  if (!status) return std::unexpected(telegram_command_error(status.error()));
                  return commands::Answer(telegram_status_json(*status));
                }});
  registry.add({"telegram_disconnect", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> commands::CommandResult {
                  return telegram_answer(telegram_disconnect());
                }});
  registry.add({"telegram_set_enabled", {{"args", commands::ArgType::record, false, &kTelegramSetEnabledArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> commands::CommandResult {
                  return telegram_answer(telegram_set_enabled(args["args"]["enabled"].get<bool>()));
                }});
}

}  // namespace orrivel::telegram_remote
