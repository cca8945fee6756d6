/*
 * Registers one command without arguments that answers two fixed false flags, so a caller learns
 * of the missing support from a normal answer, not from an error.
 */
#include "bridge/windows_elevated.h"

#include "lib/core/commands.h"

namespace orrivel::windows_elevated {

void register_windows_elevated_commands(commands::CommandRegistry& registry) {
  registry.add({"windows_elevated_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  commands::Answer out;
                  out["supported"] = false;
                  out["enabled"] = false;
                  return out;
                }});
}

}  // namespace orrivel::windows_elevated
