// The plug-in install-storm repair of the earlier local agent runtime, retired. Its command
// remains for the pages and always fails with kind "removed".
#pragma once

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::plugins_heal {

// `plugins_heal_install_storm`.
void register_plugins_heal_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::plugins_heal
