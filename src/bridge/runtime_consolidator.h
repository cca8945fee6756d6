// The recovery of the earlier local agent runtime, retired: turns run on the agent_session
// backend. Its two commands remain for the pages and always fail with kind "removed".
#pragma once

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::runtime_consolidator {

// `runtime_normalize_to_fork` and `runtime_install_inventory`.
void register_runtime_consolidator_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::runtime_consolidator
