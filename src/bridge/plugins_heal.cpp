/*
 * Registers one command with a stateless handler that ignores its arguments and context and
 * answers each call with the same error.
 */
#include "bridge/plugins_heal.h"

#include "lib/core/commands.h"

namespace orrivel::plugins_heal {

void register_plugins_heal_commands(commands::CommandRegistry& registry) {
  registry.add({"plugins_heal_install_storm", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return fail("removed", "OpenClaw legacy recovery removed; use agent_session");
                }});
}

}  // namespace orrivel::plugins_heal
