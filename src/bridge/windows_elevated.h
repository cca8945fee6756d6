// The component that runs with raised privileges on Windows: on this platform its status is
// {supported: false, enabled: false}.
#pragma once

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::windows_elevated {

// `windows_elevated_status`.
void register_windows_elevated_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::windows_elevated
