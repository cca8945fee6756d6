#include "lib/desktop/permissions.h"

#include <fmt/core.h>

namespace orrivel::desktop {
namespace {

// The wizard reaches its own commands, the profile and the summon command (wizard_summon_overlay
// is one of its own); the overlay reaches everything but the wizard's commands, and reads and
// edits the profile too (it shows the agent's name).
constexpr CommandPermission kWindowCommandPermissions[] = {
    {"wizard", "wizard_*", true},
    {"wizard", "profile_load", true},
    {"wizard", "profile_save", true},
    {"overlay", "wizard_*", false},
    {"overlay", "*", true},
};

bool matches(std::string_view pattern, std::string_view command) {
  if (!pattern.empty() && pattern.back() == '*') return command.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == command;
}

}  // namespace

std::span<const CommandPermission> window_command_permissions() { return kWindowCommandPermissions; }

bool command_allowed(std::span<const CommandPermission> table, std::string_view window, std::string_view command) {
  for (const CommandPermission& rule : table)
    if (rule.window == window && matches(rule.command, command)) return rule.allow;
  return false;
}

ErrorRecord command_not_allowed_error(std::string_view window, std::string_view command) {
  return error_of_kind("not_allowed", fmt::format("command `{}` is not allowed in the {} window", command, window));
}

}  // namespace orrivel::desktop
