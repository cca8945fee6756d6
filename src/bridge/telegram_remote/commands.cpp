// The Telegram app commands of this build.
#include "bridge/telegram_remote.h"
#include "lib/core/commands.h"

namespace orrivel::telegram_remote {

commands::CommandError telegram_command_error(const TelegramError& error) {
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
}

}  // namespace orrivel::telegram_remote
