#include "bridge/runtime_consolidator.h"

#include "lib/core/commands.h"

namespace orrivel::runtime_consolidator {

void register_runtime_consolidator_commands(commands::CommandRegistry& registry) {
  for (const char* name : {"runtime_normalize_to_fork", "runtime_install_inventory"})
    registry.add({name, {}, [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                    return fail("removed", "OpenClaw legacy recovery removed; use agent_session");
                  }});
}

}  // namespace orrivel::runtime_consolidator
