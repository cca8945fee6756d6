/*
 * Registers one status command whose handler ignores its request and context and always returns an
 * error, so no antivirus setting is read or changed.
 */
#include "bridge/defender_exclusion.h"

#include "lib/core/commands.h"

namespace orrivel::defender_exclusion {

void register_defender_exclusion_commands(commands::CommandRegistry& registry) {
  // The handler captures nothing, so it holds no reference that could dangle after this function
  // returns.
  registry.add({"defender_exclusion_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return fail("unsupported_platform", "Defender exclusion management is only meaningful on Windows");
                }});
}

}  // namespace orrivel::defender_exclusion
