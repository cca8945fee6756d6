// The Slack app commands of this build.
#include "bridge/slack_remote.h"
#include "lib/core/commands.h"

namespace orrivel::slack_remote {

void register_slack_remote_commands(commands::CommandRegistry& registry) {
  // Never fails: an unreadable configuration shows as a disconnected, disabled bridge.
  registry.add({"slack_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  auto config = load_config();
                  return slack_status_json(slack_status_of(config ? *config : SlackConfig{}));
                }});
  registry.add({"slack_generate_pairing_code", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(TRY(generate_slack_pairing_code()));
                }});
}

}  // namespace orrivel::slack_remote
