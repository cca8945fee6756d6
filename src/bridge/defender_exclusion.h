// Antivirus exclusions, a Windows mechanism: on this platform the status command fails with kind
// "unsupported_platform" (words in this order, unlike the system's "platform_unsupported").
#pragma once

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::defender_exclusion {

// `defender_exclusion_status`.
void register_defender_exclusion_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::defender_exclusion
