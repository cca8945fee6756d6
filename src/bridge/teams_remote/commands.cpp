// The Teams app commands of the pages: the channel's status and its switch-off.
#include "bridge/channel_routing.h"
#include "bridge/teams_remote.h"
#include "lib/core/commands.h"

namespace orrivel::teams_remote {

// Reports the channel's state and switches it off. The switch-off is one change under the Teams
// lock, and a running poll loop finds `enabled` false at its next cycle and ends itself.
Status teams_disable() {
  TRY(update_teams_config([](TeamsConfig& config) -> Status {
    channel_routing::clear_teams_channel_history(config.selfChatId);
    config.enabled = false;
    return {};
  }));
  return {};
}

void register_teams_remote_commands(commands::CommandRegistry& registry) {
  registry.add({"teams_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return teams_status_json(teams_status_of());
                }});
  registry.add({"teams_disable", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  // A failed load or save becomes the command's error, so true means the file was
                  // saved.
                  TRY(teams_disable());
                  return commands::Answer(true);
                }});
}

}  // namespace orrivel::teams_remote
